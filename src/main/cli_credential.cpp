// `orvane-agent --set-device-token`: stores a token read from standard input, so that it never
// appears on a command line where other users could see it.
#include <iostream>
#include <iterator>
#include <string>

#include "core/logging.h"
#include "credential/credential.h"
#include "main/cli_commands.h"

namespace orvane::cli {

int set_device_token_from_stdin() {
  std::string token((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // The line end that `echo` or a terminal adds is not part of the token.
  if (token.ends_with('\n')) token.pop_back();
  if (token.ends_with('\r')) token.pop_back();
  if (token.empty()) {
    std::cerr << "No device token on standard input\n";
    return 1;
  }
  auto written = make_secret_service_store()->write(token);
  if (!written) {
    log::agent()->warn("Keychain store failed, using memory: {}", written.error_text());
    std::cerr << "Could not store the device token: " << written.error_text() << "\n";
    return 1;
  }
  std::cerr << "Device token stored\n";
  return 0;
}

}  // namespace orvane::cli
