// One call of the page's command router: the first line of the input is the command name, the rest
// its arguments as JSON text (none: an empty object). Every collaborator that would reach outside the
// process is a stand-in or a folder of this run's own, so no input changes the machine:
// - the credential store is in memory, and the connection loop that set_device_token starts is
//   handed to an executor that never runs;
// - Ollama is a server in memory; its program and sh/curl are looked for in an empty folder, so
//   install_ollama, start_ollama and detect_ollama_status start nothing;
// - the autostart entry lives in a temporary folder, emptied before each input;
// - scan_folder scans below a small fixture tree: the path given is taken relative to it, and one
//   that leads outside it scans the fixture's root instead;
// - the system information is a fixed machine.
//
// Checks: nothing escapes; an unknown name and a missing or mistyped argument give the router's own
// texts, and such a refused call touches no state.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "commands/autostart_xdg.h"
#include "commands/fixture_system.h"
#include "commands/router.h"
#include "fakes/memory_credential_store.h"
#include "fuzz/fuzz_support.h"
#include "support/recording.h"
#include "websocket/cloud_link.h"

namespace orvane::fuzz {
namespace {

namespace fs = std::filesystem;

using orvane::testing::FixtureSystem;

// The folders of this process: removed at exit.
struct Folders {
  Folders() {
    char tmpl[] = "/tmp/orvane-fuzz-router-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp failed");
    root = tmpl;
    fs::create_directories(root / "bin");
    const fs::path scan = root / "scan";
    fs::create_directories(scan / "docs/sub");
    fs::create_directories(scan / "node_modules");
    std::ofstream(scan / "notes.txt") << "notes\n";
    std::ofstream(scan / "docs/report.PDF") << "%PDF-1.4\n";
    std::ofstream(scan / "docs/sub/.env") << "A=1\n";
    std::ofstream(scan / "node_modules/x.js") << "x\n";
    fs::create_directory_symlink("..", scan / "docs/sub/up");  // a link cycle
  }
  ~Folders() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  fs::path scan_root() const { return root / "scan"; }
  fs::path autostart() const { return root / "config/autostart"; }
};

const Folders& folders() {
  static const Folders f;
  return f;
}

// A scan path confined to the fixture tree (as far as the text goes: the scanner itself refuses a
// path with a NUL byte, which the system would read only up to the NUL).
std::string confined_scan_path(const std::string& given) {
  const fs::path base = folders().scan_root();
  const fs::path normal = fs::path(base.string() + "/" + given).lexically_normal();
  const fs::path rel = normal.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return base.string();
  return normal.string();
}

struct StateCopy {
  std::optional<std::string> token;
  std::string server_url, status;
  std::vector<std::string> folders;
  bool operator==(const StateCopy&) const = default;
};

StateCopy copy_of(const AgentState& s) {
  return {s.device_token(), s.server_url(), std::string(to_text(s.status())), s.watch_folders()};
}

// The one string argument of each command that takes one.
const char* argument_of(std::string_view command) {
  if (command == "set_server_url") return "url";
  if (command == "set_device_token") return "token";
  if (command == "add_watch_folder" || command == "remove_watch_folder" || command == "scan_folder")
    return "path";
  if (command == "pull_ollama_model") return "name";
  return nullptr;
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvane::fuzz::quiet_logs();
  orvane::fuzz::folders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  std::string_view rest = as_text(data, size);
  const std::string name(take_line(rest));
  json args = json::object();
  if (!rest.empty()) {
    auto parsed = parse_json(rest);
    if (!parsed) return 0;  // the bridge refuses a request that is not JSON before the router
    args = std::move(*parsed);
  }
  if (name == "scan_folder" && args.is_object()) {
    if (auto it = args.find("path"); it != args.end() && it->is_string())
      *it = confined_scan_path(it->get<std::string>());
  }

  const Folders& f = folders();
  std::error_code ec;
  fs::remove_all(f.autostart(), ec);

  net::io_context parked;  // the connection loop is started here and never runs
  auto state = std::make_shared<AgentState>(testing::kUnusedServerUrl);
  auto store = std::make_shared<MemoryCredentialStore>();
  auto link = std::make_shared<CloudLink>(parked.get_executor(), state,
                                          std::make_shared<testing::RecordingSink>(), store);

  commands::RouterOptions options;
  options.ollama.client = standin_ollama();
  options.ollama.binary_locations = {(f.root / "none/ollama").string()};
  options.ollama.search_path = (f.root / "bin").string();
  options.ollama.install_script_url = "https://example.invalid/install.sh";
  options.ollama.start_poll_period = std::chrono::milliseconds(1);
  options.ollama.start_poll_rounds = 1;
  options.system = std::make_shared<FixtureSystem>();
  options.autostart =
      commands::make_xdg_autostart(f.autostart(), [] { return Result<std::string>("/opt/Orvane/agent"); });
  auto router = commands::make_router(state, link, std::move(options));

  // The router's own refusal, if the name or the argument calls for one.
  std::optional<std::string> refusal;
  const auto names = commands::command_names();
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    refusal = commands::not_found_text(name);
  } else if (const char* arg = argument_of(name)) {
    const json* value = member(args, arg);
    if (value == nullptr)
      refusal = commands::missing_argument_text(name, arg);
    else if (!value->is_string())
      refusal = commands::wrong_type_text(name, arg, "string", value->type_name());
  }

  const StateCopy before = copy_of(*state);
  commands::Outcome outcome = run_to_end(router->call(name, std::move(args)));
  if (refusal) {
    check(!outcome && outcome.error_text() == *refusal, "call not refused with the router's text", *refusal);
    check(copy_of(*state) == before && !link->started() && store->writes() == 0,
          "a refused call changed the state", name);
  } else if (outcome) {
    (void)dump_compact(*outcome);
  }
  return 0;
}
