// Prints the scan of argv[1] as one line of JSON. Lets the tests scan as another user.
#include <iostream>

#include "file_watcher/scanner.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  orvane::json out = orvane::json::array();
  for (const auto& e : orvane::file_watcher::scan_directory(argv[1]))
    out.push_back(orvane::file_watcher::to_json(e));
  std::cout << orvane::dump_compact(out) << '\n';
  return 0;
}
