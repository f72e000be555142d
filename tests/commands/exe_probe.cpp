// Says "ready", waits for a line on standard input, then prints the installed path it finds for
// itself (or "error: " and the error text). The test replaces or removes its file in between.
#include <iostream>
#include <string>

#include "commands/autostart_xdg.h"

int main() {
  std::cout << "ready" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  const auto exe = orvane::commands::this_executable();
  std::cout << (exe ? *exe : "error: " + exe.error_text()) << std::endl;
  return 0;
}
