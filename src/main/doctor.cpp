/*
 * Checks the machine and its link to the cloud, and gathers one finding for each name in a static
 * list, in the list's order. run() reads the token file itself, gives the other checks threads of
 * their own, then collects their answers against one shared deadline, so waits overlap and do not
 * add up. The cloud check needs the result of two others, since its token may come from the token
 * file or the Secret Service. make() builds the findings and decides whether a problem counts as a
 * failure; the two renderers then turn the finished report into text or JSON.
 */
#include "main/doctor.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <spdlog/fmt/fmt.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "commands/autostart.h"
#include "core/json_util.h"
#include "core/logging.h"
#include "core/process.h"
#include "credential/credential.h"
#include "hardware/hardware.h"
#include "ollama/client.h"
#include "ollama/control.h"
#include "ollama/server_owner.h"
#include "websocket/probe.h"

namespace orvane::doctor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The deadline of each check, all multiplied by Options::time_scale.
struct Limits {
  // With a scale of 1 a program gets 4 s, and with a scale of 3 it gets 12 s. The scale must be at
  // least 1, which run() ensures before it builds this.
  explicit Limits(int scale)
      : secret(3'000 * scale),
        program(4'000 * scale),
        bus(2'000 * scale),
        unit(3'000 * scale),
        ollama_check(3'000 * scale),
        ollama_list(4'000 * scale),
        link_step(3'000 * scale),
        link_handshake(5'000 * scale) {}
  milliseconds secret, program, bus, unit, ollama_check, ollama_list, link_step, link_handshake;
};
constexpr double kLowDiskGiB = 10.0;

// The pointer leads into the static list of checks(), so it stays valid for as long as the program
// runs. It is null for a name that is not in the list.
const CheckInfo* info_of(const std::string& name) {
  for (const auto& c : checks()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// A finding of a known check. A problem in a check that is not required is a warning, never a failure.
Finding make(const std::string& name, Status status, std::string detail, std::string fix = {}) {
  const CheckInfo* info = info_of(name);
  Finding f;
  f.name = name;
  f.label = info != nullptr ? info->label : name;
  f.required = info != nullptr && info->required;
  // For example, a fail for "tcp" stays a fail, while a fail for "tesseract" becomes a warn. A
  // name missing from checks() counts as not required, so a misspelt name could never make the
  // report unhealthy.
  f.status = status == Status::fail && !f.required ? Status::warn : status;
  f.detail = std::move(detail);
  f.fix = std::move(fix);
  return f;
}

// Keeps fractions of a second: 2500 ms gives "2.5".
std::string seconds_text(milliseconds d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

// A variable that is set but empty counts as unset, so callers fall through to their next source.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The value that work on another thread will give: a handle that can be copied and waited on.
template <class T>
class Pending {
 public:
  // Copies share the State through the pointer. The worker therefore keeps it alive by its own
  // copy, even after the waiting side has given up and gone.
  Pending() : state_(std::make_shared<State>()) {}
  // The value, or nothing when the work is not done by `deadline` (or failed with an exception).
  std::optional<T> get(Clock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    // The predicate is tested under the lock before any waiting, so a value that was set earlier
    // is returned even when the deadline has already passed. It also guards against spurious
    // wake-ups.
    if (!state_->cv.wait_until(lock, deadline, [&] { return state_->done; })) {
      late_ = true;
      return std::nullopt;
    }
    // Empty here means that the work threw: it is done but has no value, and late_ stays false.
    return state_->value;
  }
  bool late() const { return late_; }
  bool done() const {
    std::lock_guard lock(state_->mu);
    return state_->done;
  }
  void set(std::optional<T> value) const {
    std::lock_guard lock(state_->mu);
    state_->value = std::move(value);
    state_->done = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
  // Belongs to this copy and is not part of the shared State. A copy made by Background::pending()
  // that times out does not change what Background::late() says.
  bool late_ = false;
};

// Work on a thread of its own, waited for until a deadline. Work that is late is left to finish
// alone: nothing it does can hold up the doctor. Work that is done has its thread joined when the
// Background goes, so that no thread is still ending (OpenSSL frees its per-thread state as a thread
// ends) while the program exits.
template <class T>
class Background {
 public:
  explicit Background(std::function<T()> work) {
    // The closure owns a copy of the Pending and the work itself, and never touches the Background
    // object. That is what allows the destructor to detach a thread that is still running.
    auto body = [pending = pending_, work = std::move(work)] {
      std::optional<T> value;
      try {
        value.emplace(work());
      } catch (...) {
      }
      pending.set(std::move(value));
    };
    try {
      thread_ = std::thread(body);
    } catch (const std::system_error&) {
      body();  // no thread to spare: run it here
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    if (!thread_.joinable()) return;
    // done() turns true only at the end of the body, so this join is short. A thread that is not
    // done could block for as long as its work does, hence the detach.
    if (pending_.done())
      thread_.join();  // only its end is left
    else
      thread_.detach();
  }
  std::optional<T> get(Clock::time_point deadline) { return pending_.get(deadline); }
  bool late() const { return pending_.late(); }
  Pending<T> pending() const { return pending_; }

 private:
  Pending<T> pending_;
  std::thread thread_;
};

// A program run with a time limit on a runtime of its own. A program still running at the limit is
// left to the end of the doctor (the caller ends every such child then).
struct ProgramRun {
  // Callers must test this before started: a program that is still running at the limit has both
  // false, and would otherwise be reported as not installed.
  bool finished = false;  // within the limit
  bool started = false;
  std::string error;  // why it could not be started
  ProcessOutput output;
};

ProgramRun run_program(const std::string& program, std::vector<std::string> args, milliseconds limit) {
  // Shared with the completion handler, so the handler holds a valid ProgramRun for as long as the
  // io_context keeps it. The caller gets a copy of whatever was filled in by the time the loop
  // stopped.
  auto run = std::make_shared<ProgramRun>();
  net::io_context io;
  net::co_spawn(io, run_process(program, std::move(args)),
                [run](std::exception_ptr e, Result<ProcessOutput> r) {
                  run->finished = true;
                  if (e) {
                    run->error = "could not be run";
                  } else if (!r) {
                    run->error = r.error_text();
                  } else {
                    run->started = true;
                    run->output = std::move(r.value());
                  }
                });
  // Returns as soon as the program has ended and no work is left, or at the limit. In the second
  // case the handler has not run and the copy below holds the defaults.
  io.run_for(limit);
  return *run;
}

std::string first_line(std::string_view text) {
  // Leading blank lines and spaces are skipped before the line is cut, so "\n  abc 1\r\ndef" gives
  // "abc 1". Text of nothing but white space gives an empty string.
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

std::string last_line(std::string_view text) {
  // Trailing white space goes first, so that a final line break does not yield an empty last line:
  // "a\nb\n\n" gives "b".
  const auto end = text.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos) return {};
  text = text.substr(0, end + 1);
  const auto nl = text.find_last_of("\r\n");
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

// The session bus's address, without ever starting a bus: DBUS_SESSION_BUS_ADDRESS, else the
// per-user bus socket under XDG_RUNTIME_DIR.
std::optional<std::string> session_bus_address() {
  if (auto address = env("DBUS_SESSION_BUS_ADDRESS")) return address;
  if (auto runtime = env("XDG_RUNTIME_DIR")) {
    const fs::path socket = fs::path(*runtime) / "bus";
    std::error_code ec;
    // Only the presence of the socket is tested, not that a bus answers on it. Checks that use the
    // address find that out under their own time limits.
    if (fs::exists(socket, ec)) return "unix:path=" + socket.string();
  }
  return std::nullopt;
}

bool desktop_session() {
  return env("DISPLAY") || env("WAYLAND_DISPLAY");
}

// ---- the device token: the Secret Service, the token file, and which token the handshake uses ----

struct TokenChoice {
  std::optional<std::string> token;
  // Filled in by the token choice in run() when a source yields a token, and empty otherwise.
  // cloud_findings() names a source only when this is not empty.
  std::string source;
};

Finding secret_service_finding(const std::optional<std::string>& bus, Background<SecretServiceStatus>* probe,
                               Clock::time_point deadline, milliseconds limit) {
  const std::string file_hint =
      "on a machine without a desktop, keep the token in the token file instead (man "
      "orvane-agent, \"Files\")";
  if (!bus)
    return make("credential_store", Status::warn, "no session bus, so the Secret Service cannot be asked",
                file_hint);
  // probe may be null only when there is no bus, and that case has already returned above. A
  // caller that passes a bus must pass a probe with it.
  auto status = probe->get(deadline);
  if (!status) {
    return make("credential_store", Status::warn,
                "no answer within " + seconds_text(limit) + " s (is the keyring waiting to be unlocked?)",
                "unlock the login keyring, for example by logging in to the desktop");
  }
  if (!status->reachable)
    return make("credential_store", Status::warn, "the Secret Service cannot be reached: " + status->error,
                "start a Secret Service (gnome-keyring or KWallet), or " + file_hint);
  // The order of these tests matters: a token that was found settles the check as ok before the
  // error and the lock are looked at. The last return is left for a service that answered,
  // reported no error, is unlocked and has no token.
  if (status->token) return make("credential_store", Status::ok, "reachable; a device token is stored");
  if (!status->error.empty())
    return make("credential_store", Status::warn, "reachable, but " + status->error,
                "store the token again: orvane-agent --set-device-token");
  if (status->locked)
    return make("credential_store", Status::warn, "reachable, but the default keyring is locked",
                "unlock the login keyring, for example by logging in to the desktop");
  return make("credential_store", Status::warn, "reachable; no device token is stored",
              "store it: orvane-agent --set-device-token (or use the setup in the window)");
}

// The fix for a token file that the headless agent refuses, from what is wrong with it.
std::string token_file_fix(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Any permission bit for group or others leads here: 0640 & 077 is 040, so the advice is chmod
    // 600. The mode is looked at before the owner, and the folder only when neither explains the
    // refusal.
    if ((st.st_mode & 077) != 0) return "chmod 600 " + path.string();
    if (st.st_uid != ::geteuid()) return "make it yours: chown \"$(id -un)\" " + path.string();
  }
  struct stat dir {};
  // Write permission for group or others on the folder is looked for, as it lets them replace the
  // file whatever its own mode is. A folder of mode 0775 gives 020 here, one of mode 0755 gives 0.
  if (::stat(path.parent_path().c_str(), &dir) == 0 && (dir.st_mode & 022) != 0)
    return "chmod go-w " + path.parent_path().string();
  return "make the file a regular file that only you can read and write";
}

Finding token_file_finding(const TokenSources& sources, std::optional<std::string>& token) {
  if (!sources.token_file) return make("token_file", Status::skip, "no home folder, so no token file");
  const fs::path& path = *sources.token_file;
  struct stat st {};
  // lstat does not follow links, so a link that leads nowhere still counts as present. Only ENOENT
  // means that there is no file; after any other error the check goes on and lets headless_token()
  // say what is wrong.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
    return make("token_file", Status::skip,
                path.string() + " does not exist (the headless service then asks the Secret Service)");
  // The same check as a headless run's, over the file that the user unit passes it.
  TokenSources file_only;
  // Only the two file fields are set and the rest keep their defaults, so the caller's environment
  // token is not passed on to stand in for the file.
  file_only.credentials_dir = path.parent_path();
  file_only.token_file = path;
  auto read = headless_token(file_only);
  // There are two levels here: a failed Result means that the file was refused, while a good
  // Result without a value means that it holds no token. The first is a failure, the second a
  // warning.
  if (!read) return make("token_file", Status::fail, read.error_text(), token_file_fix(path));
  // The mask drops the file type and keeps the permission and special bits, so a regular file of
  // st_mode 0100600 shows as "mode 0600".
  const std::string mode = fmt::format("mode {:04o}", st.st_mode & 07777);
  if (!*read)
    return make("token_file", Status::warn, path.string() + " is empty (" + mode + ")",
                "put the device token in it: (umask 077 && cat > " + path.string() + ")");
  // The only path that hands a token back. After a skip, a refusal or an empty file the caller's
  // optional stays empty, and the handshake turns to the Secret Service.
  token = std::move((*read)->token);
  return make("token_file", Status::ok, path.string() + ": holds a token, private (" + mode + ")");
}

// ---- the cloud ----

std::vector<Finding> cloud_findings(const websocket::LinkReport& r, const std::string& url_source,
                                    const std::string& token_source, const Options& options) {
  using State = websocket::ProbeStep::State;
  // A step that was neither ok nor failed becomes a skip, so steps that were not reached after an
  // earlier failure do not add failures of their own.
  auto status_of = [](const websocket::ProbeStep& step) {
    return step.state == State::ok ? Status::ok : step.state == State::failed ? Status::fail : Status::skip;
  };
  // Callers may pass a fix without regard to the outcome: it is dropped unless the step failed.
  auto finding = [&](const char* name, const websocket::ProbeStep& step, std::string fix) {
    return make(name, status_of(step), step.detail,
                step.state == State::failed ? std::move(fix) : std::string());
  };
  const bool tls = options.server_url.starts_with("https://") || options.server_url.starts_with("wss://");
  const char* variable = tls ? "https_proxy" : "http_proxy";
  std::vector<Finding> out;
  Finding url =
      finding("server_url", r.server_url,
              "give the cloud's https:// address with --server-url (the agent takes the same option)");
  if (r.server_url.state == State::ok) url.detail += " (" + url_source + ")";
  out.push_back(std::move(url));
  out.push_back(
      finding("proxy", r.proxy,
              std::string("set ") + variable + " to an http:// proxy URL (http://host:port) or unset it"));
  out.push_back(finding("name_resolution", r.resolution,
                        r.proxied
                            ? std::string("check the proxy's host name in ") + variable
                            : std::string("check the name service (DNS); behind a company proxy, set ") +
                                  variable + " (see man orvane-agent)"));
  out.push_back(finding("tcp", r.tcp,
                        r.proxied
                            ? "check the proxy: its address, its user name and password, and that it allows "
                              "CONNECT to the cloud's port"
                            : std::string("check the firewall; behind a company proxy, set ") + variable));
  out.push_back(
      finding("tls", r.tls,
              "check the system clock; if a company proxy inspects TLS, add its root certificate to the "
              "system trust store (update-ca-certificates)"));
  // A missing token is tested first, then a refusal by status 401 or 403. Any other failure of the
  // handshake points at the server URL. The text is shown only if the handshake step failed.
  std::string fix;
  if (r.no_token) {
    fix =
        "store the device token: orvane-agent --set-device-token (for the headless service: the token file)";
  } else if (r.http_status && (*r.http_status == 401 || *r.http_status == 403)) {
    fix =
        "the server refused the device token: copy a new one from the dashboard and store it with "
        "orvane-agent "
        "--set-device-token";
  } else {
    fix = "check that the server URL is the cloud's address";
  }
  Finding handshake = finding("websocket_handshake", r.handshake, std::move(fix));
  // The source is named only when a token was there to present and the handshake was tried,
  // whether it succeeded or not.
  if (!token_source.empty() && !r.no_token && r.handshake.state != State::not_checked)
    handshake.detail += " (device token from " + token_source + ")";
  out.push_back(std::move(handshake));
  return out;
}

// ---- Ollama ----

struct OllamaServer {
  ollama::owner::Listeners listeners;  // who listens on Ollama's port
  bool running = false;
  std::optional<Result<std::vector<std::string>>> models;
};

OllamaServer ask_ollama(const Limits& within) {
  ollama::TimeLimits limits;
  limits.check = within.ollama_check;
  limits.list = within.ollama_list;
  ollama::Client client(ollama::kDefaultBaseUrl, limits);
  OllamaServer out;
  // A server of another user is not asked anything: the agent would not use it either.
  out.listeners = ollama::owner::inspect_listeners(client.base_url());
  // running stays false and models empty here, just as for a server that does not answer. run()
  // must therefore look at listeners.problem before it looks at running.
  if (out.listeners.problem) return out;
  net::io_context io;
  // The coroutine refers to client and out on this stack. That holds because it is resumed only
  // inside run_for below, while both are alive.
  auto ask = [&]() -> awaitable<void> {
    auto available = co_await client.check_available();
    out.running = available.ok() && *available;
    // models stays empty if the list does not arrive in time, while a list call that failed leaves
    // an error in it. run() gives the two different texts.
    if (out.running) out.models = co_await client.list_models();
  };
  net::co_spawn(io, ask(), net::detached);
  // Both calls run one after the other, so their limits are added, with a second to spare: 3 s + 4
  // s + 1 s = 8 s at a scale of 1.
  io.run_for(limits.check + limits.list + milliseconds(1'000));
  return out;
}

// ", run by root" for the owners of the sockets listening on Ollama's port. The system user ollama
// is allowed, but the headless service cannot see it: its user namespace shows it as nobody.
std::string owners_text(const std::vector<std::uint32_t>& owners) {
  if (owners.empty()) return {};
  std::string out = ", run by ";
  bool hidden_from_service = false;
  const auto& rules = ollama::owner::current_rules();
  for (std::size_t i = 0; i < owners.size(); ++i) {
    out += (i == 0 ? "" : " and ") + (owners[i] == 0
                                          ? std::string("root")
                                          : ollama::owner::user_text(owners[i], ollama::owner::user_name_of));
    // Root and the user in rules.self do not set the flag. If self is 1000, owners 0 and 1000 add
    // no note, while an owner 998 adds it. One such owner is enough for the note.
    hidden_from_service |= owners[i] != 0 && owners[i] != rules.self;
  }
  if (hidden_from_service)
    out +=
        " (the headless service runs with PrivateUsers=yes and cannot see that user: it will not use this "
        "server)";
  return out;
}

struct OllamaProgram {
  std::optional<std::string> version;
  std::optional<std::string> path;
};

OllamaProgram ollama_program(const Limits& limits) {
  OllamaProgram out;
  // The version and the path are found independently. A program that is too slow or fails still
  // counts as installed in run() if find_binary() gives a path, and the version is then called
  // unknown.
  ProgramRun run = run_program("ollama", {"--version"}, limits.program);
  if (run.started && run.output.success()) {
    const std::string line = last_line(run.output.out);
    if (!line.empty()) out.version = log::outside(line);
  }
  out.path = ollama::find_binary();
  return out;
}

std::string ollama_fix(bool installed) {
  return installed ? "start it: orvane-agent ollama start (or: ollama serve)"
                   : "install it: orvane-agent ollama install, then start it: orvane-agent ollama start";
}

// Where Ollama keeps its models: OLLAMA_MODELS, else ~/.ollama/models, else the folder of the system
// service that Ollama's Linux installer sets up.
fs::path models_folder() {
  if (auto dir = env("OLLAMA_MODELS")) return *dir;
  std::error_code ec;
  const fs::path home = env("HOME").value_or("/");
  const fs::path mine = home / ".ollama" / "models";
  const fs::path service = "/usr/share/ollama/.ollama/models";
  // The service's folder is chosen only when it exists and the user's own does not. If neither
  // exists, the user's path is returned, and disk_finding() has to cope with a folder that is not
  // there.
  if (!fs::exists(mine, ec) && fs::exists(service, ec)) return service;
  return mine;
}

Finding disk_finding() {
  const fs::path folder = models_folder();
  fs::path at = folder;
  std::error_code ec;
  // statvfs needs a path that exists, so this climbs to the nearest existing parent: with no
  // .ollama in /home/u, the space is measured at /home/u. The last test ends the climb at the
  // root, which is its own parent.
  while (!fs::exists(at, ec) && at.has_parent_path() && at != at.parent_path())
    at = at.parent_path();
  struct statvfs vfs {};
  if (::statvfs(at.c_str(), &vfs) != 0)
    return make("disk_space", Status::warn, "cannot read the free space at " + at.string());
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize. For example, 2621440 blocks of 4096 bytes are exactly 10.0 GiB, which is not
  // below the limit and gives ok.
  const double gib =
      static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / (1024.0 * 1024.0 * 1024.0);
  const std::string where =
      at == folder ? folder.string() : folder.string() + " (not there yet; measured at " + at.string() + ")";
  const std::string detail = fmt::format("{:.1f} GiB free at {}", gib, where);
  if (gib < kLowDiskGiB)
    return make("disk_space", Status::warn,
                detail + fmt::format(": less than {:.0f} GiB, too little for most models", kLowDiskGiB),
                "free some space, or set OLLAMA_MODELS (for the Ollama server) to a folder on a larger disk");
  return make("disk_space", Status::ok, detail);
}

// ---- document tools ----

Finding tesseract_finding(const Limits& limits) {
  ProgramRun version = run_program("tesseract", {"--version"}, limits.program);
  const std::string install = "sudo apt install tesseract-ocr tesseract-ocr-eng";
  if (!version.finished)
    return make("tesseract", Status::warn,
                "tesseract --version gave no answer within " + seconds_text(limits.program) + " s");
  if (!version.started)
    return make("tesseract", Status::warn, "not found on the PATH: OCR tasks will fail", install);
  // The name may be on either stream, so standard error is read when standard output has nothing.
  std::string name = first_line(version.output.out);
  if (name.empty()) name = first_line(version.output.err);
  name = log::outside(name);
  // A second run with a full limit of its own: together the two can take 8 s at a scale of 1, and
  // the caller's overall deadline has to allow for that.
  ProgramRun langs = run_program("tesseract", {"--list-langs"}, limits.program);
  bool english = false;
  if (langs.started) {
    std::string_view text = langs.output.out;
    while (!text.empty() && !english) {
      const auto nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The whole line must match, so a heading, a path or a longer name that merely contains
      // "eng" does not count as English data.
      english = line == "eng";
      // Without a further line break the rest is dropped whole, which empties the text and ends
      // the loop.
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
  }
  if (!english)
    return make("tesseract", Status::warn,
                name + ", but without English data (eng): OCR tasks in English will fail",
                "sudo apt install tesseract-ocr-eng");
  return make("tesseract", Status::ok, name + ", with English data");
}

Finding pdftotext_finding(const Limits& limits) {
  ProgramRun run = run_program("pdftotext", {"-v"}, limits.program);
  if (!run.finished)
    return make("pdftotext", Status::warn,
                "pdftotext -v gave no answer within " + seconds_text(limits.program) + " s");
  if (!run.started)
    return make("pdftotext", Status::warn, "not found on the PATH: PDF documents cannot be read",
                "sudo apt install poppler-utils");
  // pdftotext prints its version on standard error, so that stream is read first. The exit status
  // is not looked at: having started is enough for ok.
  std::string line = first_line(run.output.err);
  if (line.empty()) line = first_line(run.output.out);
  return make("pdftotext", Status::ok, log::outside(line));
}

// ---- the desktop and the service ----

Finding tray_finding(const std::optional<std::string>& bus, milliseconds limit) {
  if (!desktop_session()) return make("tray_host", Status::skip, "no desktop session");
  if (!bus) return make("tray_host", Status::warn, "no session bus, so no tray host can be asked");
  // Asked through dbus-send (from the dbus package that runs the session bus), so that the agents
  // link no D-Bus library of their own for this one question.
  ProgramRun run =
      run_program("dbus-send",
                  {"--bus=" + *bus, "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus.NameHasOwner", "string:org.kde.StatusNotifierWatcher"},
                  limit);
  if (!run.finished)
    return make("tray_host", Status::warn,
                "the session bus gave no answer within " + seconds_text(limit) + " s");
  if (!run.started)
    return make("tray_host", Status::warn, "dbus-send cannot be run, so no tray host can be asked",
                "sudo apt install dbus");
  if (!run.output.success())
    return make("tray_host", Status::warn,
                "the session bus did not answer: " + log::outside(first_line(run.output.err)));
  // The reply is printed as text, with the answer as "boolean true" or "boolean false". Anything
  // but the first is taken as no tray host.
  const bool owned = run.output.out.find("boolean true") != std::string::npos;
  if (owned)
    return make("tray_host", Status::ok, "a StatusNotifier host is running (org.kde.StatusNotifierWatcher)");
  return make(
      "tray_host", Status::warn,
      "no StatusNotifier host: the tray icon cannot be shown, and closing the window minimises it instead",
      "on GNOME, install and enable the AppIndicator extension (gnome-shell-extension-appindicator)");
}

Finding autostart_finding() {
  if (!desktop_session()) return make("autostart", Status::skip, "no desktop session");
  // There are three outcomes: a failed Result means that the state could not be read, and only a
  // good one is then asked for on or off.
  auto enabled = commands::make_platform_autostart()->is_enabled();
  if (!enabled) return make("autostart", Status::warn, "cannot tell: " + enabled.error_text());
  if (*enabled) return make("autostart", Status::ok, "on: the agent starts at login");
  return make("autostart", Status::warn, "off: the agent does not start at login",
              "tick \"Launch on system startup\" in the window's settings");
}

Finding unit_finding(milliseconds limit) {
  std::error_code ec;
  // systemd creates this folder when it runs as the init system, so its absence means that asking
  // systemctl is pointless.
  if (!fs::exists("/run/systemd/system", ec))
    return make("user_unit", Status::skip, "systemd is not running here");
  ProgramRun run = run_program("systemctl", {"--user", "is-active", "orvane-agent"}, limit);
  if (!run.finished)
    return make("user_unit", Status::warn, "systemctl gave no answer within " + seconds_text(limit) + " s");
  if (!run.started) return make("user_unit", Status::skip, "systemctl is not installed");
  // The state is read from the output and not from the exit status, because is-active also exits
  // with an error for a unit that is merely inactive. No output at all is taken as no user
  // manager.
  const std::string state = log::outside(first_line(run.output.out));
  if (state.empty()) return make("user_unit", Status::skip, "no systemd user manager");
  if (state == "active") return make("user_unit", Status::ok, "orvane-agent.service is active");
  // Stands before the test for "failed" on purpose of order: in a desktop session a failed unit is
  // a skip too, and only without one does it become a warning.
  if (desktop_session())
    return make("user_unit", Status::skip,
                "orvane-agent.service is " + state + " (the desktop agent does not use it)");
  if (state == "failed")
    return make("user_unit", Status::warn, "orvane-agent.service has failed",
                "see why: journalctl --user -u orvane-agent");
  return make("user_unit", Status::warn, "orvane-agent.service is " + state,
              "systemctl --user enable --now orvane-agent (and sudo loginctl enable-linger \"$USER\")");
}

// These words go into the JSON as they are, so a change here changes what its readers see.
// render_text() replaces "fail" with capitals for itself.
const char* status_word(Status s) {
  switch (s) {
    case Status::ok:
      return "ok";
    case Status::warn:
      return "warn";
    case Status::fail:
      return "fail";
    case Status::skip:
      return "skip";
  }
  return "skip";
}

// Outside texts (error messages, program output) as they may appear on the screen.
std::string shown(const std::string& text) {
  return log::outside(text, 1000);
}

}  // namespace

// The names are the keys by which make() finds the label and whether the check is required. run()
// adds its findings in this same order, one for each entry, so a new check needs both an entry
// here and a finding there.
const std::vector<CheckInfo>& checks() {
  static const std::vector<CheckInfo> list = {
      {"credential_store", "credential store", false},
      {"token_file", "token file", true},
      {"server_url", "server URL", true},
      {"proxy", "proxy", true},
      {"name_resolution", "name resolution", true},
      {"tcp", "TCP", true},
      {"tls", "TLS", true},
      {"websocket_handshake", "WebSocket handshake", true},
      {"ollama_installed", "Ollama installed", false},
      {"ollama_running", "Ollama running", true},
      {"ollama_models", "Ollama models", false},
      {"disk_space", "disk space for models", false},
      {"tesseract", "tesseract", false},
      {"pdftotext", "pdftotext", false},
      {"tray_host", "tray host", false},
      {"autostart", "autostart entry", false},
      {"user_unit", "user service", false},
  };
  return list;
}

bool Report::healthy() const {
  // Warnings and skips do not count against health. As make() lets only required checks keep a
  // fail, an optional check cannot turn this false.
  return std::none_of(findings.begin(), findings.end(),
                      [](const Finding& f) { return f.status == Status::fail; });
}

Report run(const Options& options) {
  // A scale of zero or less is raised to 1, as it would otherwise make every limit zero or
  // negative.
  const int scale = std::max(1, options.time_scale);
  const Limits limits(scale);
  const milliseconds overall = options.deadline * scale;
  const auto deadline = Clock::now() + overall;
  const std::optional<std::string> bus = session_bus_address();

  // Started first: the checks that wait on the network, the bus or other programs.
  std::optional<Background<SecretServiceStatus>> secret;
  if (bus) secret.emplace([] { return probe_secret_service(); });
  // A fixed point in time and not a duration: the finding below and the token choice on the cloud
  // thread both wait for the same answer, and both give up at the same moment.
  const auto secret_deadline = std::min(deadline, Clock::now() + limits.secret);

  std::optional<std::string> file_token;
  // Runs on this thread before the cloud check starts, because the token it may find is copied
  // into the token choice below.
  Finding token_file = token_file_finding(options.token_sources, file_token);

  // The handshake presents the token a headless run would: ORVANE_DEVICE_TOKEN, the token file, then
  // the Secret Service (the desktop agent's only source).
  auto choice = std::make_shared<TokenChoice>();
  std::optional<Pending<SecretServiceStatus>> secret_status;
  if (secret) secret_status = secret->pending();
  // Everything is captured by value for the same reason. The closure is mutable because
  // Pending::get() records lateness in the captured copy.
  auto choose_token = [choice, env_token = options.token_sources.environment_token, file_token, secret_status,
                       secret_deadline]() mutable -> std::optional<std::string> {
    if (env_token) {
      choice->source = "ORVANE_DEVICE_TOKEN";
      return env_token;
    }
    if (file_token) {
      choice->source = "the token file";
      return file_token;
    }
    if (secret_status) {
      // May block the cloud thread until the secret deadline. It is reached only when neither the
      // environment nor the file gave a token, so a slow keyring does not delay the other cases.
      auto status = secret_status->get(secret_deadline);
      if (status && status->token) {
        choice->source = "the Secret Service";
        return status->token;
      }
    }
    return std::nullopt;
  };
  websocket::LinkProbeOptions link;
  link.server_url = options.server_url;
  link.token = choose_token;
  link.proxy_environment = options.proxy_environment;
  link.step_limit = limits.link_step;
  link.handshake_limit = limits.link_handshake;
  link.budget = link.budget * scale;
  const milliseconds total = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  // Keeps the probe's budget half a second short of the time left, so that its report can still be
  // collected before the deadline. With 20 s left, a larger budget is cut to 19.5 s.
  link.budget = std::min(link.budget, total - milliseconds(500));
  Background<std::pair<websocket::LinkReport, std::string>> cloud([link, choice] {
    auto report = websocket::probe_link(link);
    return std::make_pair(std::move(report), choice->source);
  });
  // Each of these closures captures copies and no references, because a late thread is detached
  // and goes on after the locals of run() are gone. Keep to that when adding a check.
  Background<OllamaProgram> program([limits] { return ollama_program(limits); });
  Background<OllamaServer> server([limits] { return ask_ollama(limits); });
  Background<Finding> disk([] { return disk_finding(); });
  Background<Finding> tesseract([limits] { return tesseract_finding(limits); });
  Background<Finding> pdftotext([limits] { return pdftotext_finding(limits); });
  Background<Finding> tray([bus, limits] { return tray_finding(bus, limits.bus); });
  Background<Finding> autostart([] { return autostart_finding(); });
  Background<Finding> unit([limits] { return unit_finding(limits.unit); });

  Report report;
  bool late = false;
  auto too_late = [&](const char* name) {
    late = true;
    // Asks for a fail each time, and make() softens it for a check that is not required: a late
    // "disk_space" is a warning, a late "tcp" a failure.
    return make(name, Status::fail, "no answer within " + seconds_text(overall) + " s");
  };
  auto add = [&](Background<Finding>& work, const char* name) {
    // Each call waits for the same deadline. Once it has passed, the remaining checks are
    // collected without further waiting, and those already done still give their answers.
    auto f = work.get(deadline);
    report.findings.push_back(f ? std::move(*f) : too_late(name));
  };

  report.findings.push_back(
      secret_service_finding(bus, secret ? &*secret : nullptr, secret_deadline, limits.secret));
  report.findings.push_back(std::move(token_file));

  if (auto c = cloud.get(deadline)) {
    const std::string url_source = options.server_url_given ? "--server-url" : "the default";
    for (auto& f : cloud_findings(c->first, url_source, c->second, options))
      report.findings.push_back(std::move(f));
    report.abandoned_work |= c->first.abandoned_work;
  } else {
    // One thread produces all six findings, so when its report is missing each of them needs an
    // entry of its own to keep the list complete.
    for (const char* name : {"server_url", "proxy", "name_resolution", "tcp", "tls", "websocket_handshake"})
      report.findings.push_back(too_late(name));
  }

  auto prog = program.get(deadline);
  auto srv = server.get(deadline);
  const bool installed = prog && (prog->version || prog->path);
  if (!prog) {
    report.findings.push_back(too_late("ollama_installed"));
  } else if (installed) {
    std::string detail = prog->version ? *prog->version : "version unknown";
    if (prog->path) detail += " (" + *prog->path + ")";
    report.findings.push_back(make("ollama_installed", Status::ok, detail));
  } else {
    report.findings.push_back(make("ollama_installed", Status::warn,
                                   "ollama is not on the PATH nor in the usual places",
                                   "install it: orvane-agent ollama install"));
  }
  if (!srv) {
    report.findings.push_back(too_late("ollama_running"));
    report.findings.push_back(too_late("ollama_models"));
  } else if (srv->listeners.problem) {
    report.findings.push_back(make("ollama_running", Status::fail, *srv->listeners.problem,
                                   "stop the program that holds the port, then start Ollama as yourself: "
                                   "orvane-agent ollama start"));
    report.findings.push_back(make("ollama_models", Status::skip, "not checked: Ollama is not running"));
  } else if (!srv->running) {
    report.findings.push_back(make("ollama_running", Status::fail,
                                   std::string("no answer at ") + ollama::kDefaultBaseUrl,
                                   ollama_fix(installed)));
    report.findings.push_back(make("ollama_models", Status::skip, "not checked: Ollama is not running"));
  } else {
    report.findings.push_back(
        make("ollama_running", Status::ok,
             std::string("answers at ") + ollama::kDefaultBaseUrl + owners_text(srv->listeners.owners)));
    if (!srv->models || !*srv->models) {
      report.findings.push_back(
          make("ollama_models", Status::warn,
               "cannot list them: " + (srv->models ? srv->models->error_text() : "no answer")));
    } else if (srv->models->value().empty()) {
      report.findings.push_back(make(
          "ollama_models", Status::warn, "none installed: language-model tasks will fail",
          "pull one: orvane-agent ollama pull " + hardware::get_model_recommendation().recommended_model));
    } else {
      const auto& names = srv->models->value();
      std::string list;
      // At most six names are listed, but the count in front is the full one: eight models give
      // "8: ", six names and then ", ...".
      for (std::size_t i = 0; i < names.size() && i < 6; ++i)
        list += (i == 0 ? "" : ", ") + log::outside(names[i], 80);
      if (names.size() > 6) list += ", ...";
      report.findings.push_back(make("ollama_models", Status::ok, fmt::format("{}: {}", names.size(), list)));
    }
  }
  add(disk, "disk_space");
  add(tesseract, "tesseract");
  add(pdftotext, "pdftotext");
  add(tray, "tray_host");
  add(autostart, "autostart");
  add(unit, "user_unit");
  // A late Secret Service probe is added by hand, because secret_service_finding() reports it as a
  // warning of its own and does not go through too_late().
  report.abandoned_work |= late || (secret && secret->late());
  return report;
}

std::string render_text(const Report& report) {
  // The widest label sets the column, passed to the format as a nested width, so that the details
  // of all findings start in line.
  std::size_t width = 0;
  for (const auto& f : report.findings)
    width = std::max(width, f.label.size());
  std::string out = "Orvane Agent doctor\n";
  std::vector<std::string> failed;
  for (const auto& f : report.findings) {
    std::string word = status_word(f.status);
    if (f.status == Status::fail) {
      word = "FAIL";
      failed.push_back(f.label);
    }
    out += fmt::format("  {:<5} {:<{}}  {}\n", word, f.label, width, shown(f.detail));
    // The eight spaces match the two spaces, the five-wide word and the space of the line above,
    // so the fix starts right under its detail.
    if (!f.fix.empty()) out += fmt::format("        {:<{}}  fix: {}\n", "", width, shown(f.fix));
  }
  if (failed.empty()) {
    out += "\nNothing required failed.\n";
  } else {
    std::string names;
    for (const auto& n : failed)
      names += (names.empty() ? "" : ", ") + n;
    // One failure gives "1 required check failed: TCP." and two give "2 required checks failed:
    // TCP, TLS." The word required holds because make() leaves a fail only to required checks.
    out += fmt::format("\n{} required check{} failed: {}.\n", failed.size(), failed.size() == 1 ? "" : "s",
                       names);
  }
  return out;
}

std::string render_json(const Report& report) {
  json list = json::array();
  for (const auto& f : report.findings) {
    json item = json::object();
    item["name"] = f.name;
    item["label"] = f.label;
    item["status"] = status_word(f.status);
    item["required"] = f.required;
    // The detail and the fix are stored in full, without the length limit that shown() sets for
    // the screen. The fix is always present and is an empty string when there is no advice.
    item["detail"] = f.detail;
    item["fix"] = f.fix;
    list.push_back(std::move(item));
  }
  json out = json::object();
  out["checks"] = std::move(list);
  out["ok"] = report.healthy();
  return dump_compact(out);
}

}  // namespace orvane::doctor
