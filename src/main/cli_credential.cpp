// `orvane-agent --set-device-token [--to-file]`: stores a token read from standard input, so that it
// never appears on a command line where other users could see it: in the Secret Service, or in the
// token file that the headless agent's user unit reads.
#include <iostream>
#include <iterator>
#include <string>

#include "core/logging.h"
#include "credential/credential.h"
#include "main/cli_commands.h"

namespace orvane::cli {
namespace {

std::optional<std::string> token_from_stdin() {
  std::string token((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // The line end that `echo` or a terminal adds is not part of the token.
  if (token.ends_with('\n')) token.pop_back();
  if (token.ends_with('\r')) token.pop_back();
  if (token.empty()) {
    std::cerr << "No device token on standard input\n";
    return std::nullopt;
  }
  return token;
}

}  // namespace

int set_device_token_from_stdin() {
  auto token = token_from_stdin();
  if (!token) return 1;
  auto written = make_secret_service_store()->write(*token);
  if (!written) {
    log::agent()->warn("Keychain store failed, using memory: {}", written.error_text());
    if (auto why = secret_service_unreachable()) {
      // The library's own words ("Cannot autolaunch D-Bus without X11 $DISPLAY") tell a server
      // owner little; they come last, as the detail.
      std::cerr << "Could not store the device token: no Secret Service (a keyring such as GNOME Keyring "
                   "or KWallet) can be reached from here, as is usual on a server or over SSH. For the "
                   "headless agent, write the token to its file instead: orvane-agent --set-device-token "
                   "--to-file (detail: "
                << *why << ")\n";
    } else {
      // A service that answered and refused (a locked keyring with no one to unlock it, say).
      std::cerr << "Could not store the device token in the Secret Service: " << written.error_text()
                << ". For the headless agent, write the token to its file instead: orvane-agent "
                   "--set-device-token --to-file\n";
    }
    return 1;
  }
  std::cerr << "Device token stored\n";
  return 0;
}

int write_device_token_file_from_stdin(const std::optional<std::filesystem::path>& token_file) {
  if (!token_file) {
    std::cerr << "Cannot tell where the token file goes: neither HOME nor XDG_CONFIG_HOME is set\n";
    return 1;
  }
  auto token = token_from_stdin();
  if (!token) return 1;
  if (auto written = write_token_file(*token_file, *token); !written) {
    std::cerr << written.error_text() << "\n";
    return 1;
  }
  std::cerr << "Device token written to " << token_file->string() << "\n";
  return 0;
}

}  // namespace orvane::cli
