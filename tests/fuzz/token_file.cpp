// The device token file and the systemd credential loaded from it, as a headless run reads them. Byte
// 1 gives the group and others' permission bits of the file; the rest is the file's contents. The
// file lies in a private folder of this run's own, read once as the credential (with the token file
// it came from) and once as the token file read directly.
//
// Checks: a file that the group or others may read or write is refused, for the reason the file's
// check gives whatever it holds (so the refusal cannot show the token); an accepted file gives its contents
// without one final line end ("\n" or "\r\n"), the same both ways; a file with nothing else is no token; a
// refused file gives no token and nothing escapes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "credential/token_file.h"
#include "fuzz/fuzz_support.h"

namespace orvane::fuzz {
namespace {

namespace fs = std::filesystem;

fs::path folder;

void write_file(const fs::path& path, std::string_view contents, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "cannot write the token file");
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    check(n > 0, "cannot write the token file");
    done += static_cast<std::size_t>(n);
  }
  check(::fchmod(fd, mode) == 0, "cannot set the token file's mode");
  ::close(fd);
}

std::optional<std::string> expected_token(std::string_view contents) {
  if (contents.ends_with('\n')) contents.remove_suffix(1);
  if (contents.ends_with('\r')) contents.remove_suffix(1);
  if (contents.empty()) return std::nullopt;
  return std::string(contents);
}

void check_outcome(const Result<std::optional<HeadlessToken>>& got, const fs::path& path,
                   std::string_view contents, bool open_to_others, const char* way) {
  if (open_to_others) {
    check(!got, "a file open to others is used", way);
    // The file's check alone says why, whatever the contents: the refusal cannot show the token.
    const auto problem = token_file_problem(path);
    check(problem && got.error_text() == *problem, "a refusal that is not the file's problem", way);
    return;
  }
  if (!got) fail("a private token file is refused", got.error_text());
  const auto token = expected_token(contents);
  check(got->has_value() == token.has_value(),
        "a token found where there is none, or none where there is one", way);
  if (token) check((*got)->token == *token, "the token read is not the file's contents", way);
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace orvane::fuzz;
  quiet_logs();
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-fuzz-token-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "cannot make a private folder");
  folder = pattern;
  // Removed at the end of the run (libFuzzer ends with exit, which runs atexit handlers).
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  if (size < 1) return 0;
  const mode_t others = data[0] & 077;
  const std::string_view contents = as_text(data + 1, size - 1);
  const bool open_to_others = (others & 066) != 0;
  const fs::path file = folder / kTokenCredential;
  write_file(file, contents, 0600 | others);

  TokenSources credential;
  credential.credentials_dir = folder;
  credential.token_file = file;
  check_outcome(headless_token(credential), file, contents, open_to_others, "as the credential");

  TokenSources direct;
  direct.token_file = file;
  check_outcome(headless_token(direct), file, contents, open_to_others, "read directly");

  check(token_file_problem(file).has_value() == open_to_others, "the file's check and its reading disagree");
  return 0;
}
