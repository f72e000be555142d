/*
 * Runs every check of the doctor and renders the result as text or JSON. run() starts the slow
 * checks on threads of their own, then collects their findings one after another in the order of
 * checks(), waiting for each no longer than one shared point in time. The cloud probe depends on
 * two other checks, the token file and the Secret Service, because its handshake presents the
 * token they find. A check that gives no answer still gets a finding, and the report then notes
 * that work was abandoned. Both renderers only read the finished report.
 */
#include "doctor/doctor.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "core/json_util.h"
#include "core/logging.h"
#include "doctor/checks.h"

namespace orvane::doctor {
namespace {

// The deadlines of one run: every limit multiplied by the time scale, and the end of the whole run.
struct Timing {
  // A time scale below 1 counts as 1. `overall` must stay declared before `deadline`, which is
  // computed from it: members are initialized in the order of their declaration.
  explicit Timing(const Options& options)
      : limits(std::max(1, options.time_scale)),
        overall(options.deadline * std::max(1, options.time_scale)),
        deadline(Clock::now() + overall) {}
  Limits limits;
  milliseconds overall;
  Clock::time_point deadline;
};

// The findings in the order shown, and whether a check gave no answer in time.
struct Findings {
  explicit Findings(milliseconds overall) : overall(overall) {}
  Report report;
  bool late = false;
  milliseconds overall;

  // Always asks for fail; make() lowers it to warn for a check that is not required, so a late
  // tesseract warns while a late tcp fails the run. `late` is set in both cases, because either
  // way a thread may still be at work.
  Finding too_late(const char* name) {
    late = true;
    return make(name, Status::fail, "no answer within " + seconds_text(overall) + " s");
  }
  void add(Finding f) { report.findings.push_back(std::move(f)); }
  void add(Background<Finding>& work, const char* name, Clock::time_point deadline) {
    auto f = work.get(deadline);
    add(f ? std::move(*f) : too_late(name));
  }
};

// The token the handshake presents, as a headless run would choose it: ORVANE_DEVICE_TOKEN, the token
// file, then the Secret Service (the desktop agent's only source). The link probe asks for it just
// before the handshake; `choice` keeps where it came from.
std::function<std::optional<std::string>()> handshake_token(
    std::optional<std::string> env_token, std::optional<std::string> file_token,
    std::optional<Pending<SecretServiceStatus>> secret_status, Clock::time_point secret_deadline,
    std::shared_ptr<TokenChoice> choice) {
  // Everything is captured by value, since the probe may call this after run() has returned. It is
  // mutable because Pending::get records lateness in its own copy of the handle.
  return [choice, env_token, file_token, secret_status,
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
      // The same absolute deadline as the Secret Service's own finding, so a silent keyring is not
      // waited for twice. Once it has passed, get returns at once, still with the value if the
      // work is done.
      auto status = secret_status->get(secret_deadline);
      if (status && status->token) {
        choice->source = "the Secret Service";
        return status->token;
      }
    }
    return std::nullopt;
  };
}

// The link probe's limits, within what is left of the run.
websocket::LinkProbeOptions link_probe_options(const Options& options, const Timing& timing,
                                               std::function<std::optional<std::string>()> token) {
  websocket::LinkProbeOptions link;
  link.server_url = options.server_url;
  link.token = std::move(token);
  link.proxy_environment = options.proxy_environment;
  link.step_limit = timing.limits.link_step;
  link.handshake_limit = timing.limits.link_handshake;
  // The step and handshake limits were already scaled in Limits; the budget is the probe's own
  // default and is scaled here.
  link.budget = link.budget * std::max(1, options.time_scale);
  const milliseconds total = std::chrono::duration_cast<milliseconds>(timing.deadline - Clock::now());
  // Ends the probe half a second before the run does, so that its report can still be collected:
  // with 20 s left, the budget is at most 19.5 s.
  link.budget = std::min(link.budget, total - milliseconds(500));
  return link;
}

using LinkOutcome = std::pair<websocket::LinkReport, std::string>;  // the report and the token's source

// The findings of the cloud's six steps, or six that ran out of time.
void add_link_findings(Findings& findings, const std::optional<LinkOutcome>& link, const Options& options) {
  if (!link) {
    // The same names in the same order as in checks(), so the report keeps its shape without a
    // link report.
    for (const char* name : {"server_url", "proxy", "name_resolution", "tcp", "tls", "websocket_handshake"})
      findings.add(findings.too_late(name));
    return;
  }
  const std::string url_source = options.server_url_given ? "--server-url" : "the default";
  for (auto& f : cloud_findings(link->first, url_source, link->second, options))
    findings.add(std::move(f));
  findings.report.abandoned_work |= link->first.abandoned_work;
}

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

// The one table of names, labels and what is required. make() looks names up here, and run() adds
// its findings in this order, so a new check needs an entry here and a matching place there. The
// list is built once and never changed, which lets the check threads read it without a lock.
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

// Warnings and skipped checks do not count against health, and a report without findings is
// healthy.
bool Report::healthy() const {
  return std::none_of(findings.begin(), findings.end(),
                      [](const Finding& f) { return f.status == Status::fail; });
}

Report run(const Options& options) {
  const Timing timing(options);
  const Limits limits = timing.limits;
  const std::optional<std::string> bus = session_bus_address();

  // Started first: the checks that wait on the network, the bus or other programs.
  std::optional<Background<SecretServiceStatus>> secret;
  if (bus) secret.emplace([] { return probe_secret_service(); });
  // Three seconds from here at scale 1, or the end of the run if that comes sooner.
  const auto secret_deadline = std::min(timing.deadline, Clock::now() + limits.secret);

  std::optional<std::string> file_token;
  // Done on this thread, not in a Background: `file_token` must be filled before handshake_token
  // copies it below.
  Finding token_file = token_file_finding(options.token_sources, file_token);

  auto choice = std::make_shared<TokenChoice>();
  std::optional<Pending<SecretServiceStatus>> secret_status;
  if (secret) secret_status = secret->pending();
  const websocket::LinkProbeOptions link =
      link_probe_options(options, timing,
                         handshake_token(options.token_sources.environment_token, file_token, secret_status,
                                         secret_deadline, choice));
  // A late Background is detached and may outlive run(), so the work below captures copies, never
  // references to locals. The token's source is read only after the probe returns and travels with
  // the report, so this thread never touches `choice` while the probe may write it.
  Background<LinkOutcome> cloud([link, choice] {
    auto report = websocket::probe_link(link);
    return std::make_pair(std::move(report), choice->source);
  });
  Background<OllamaProgram> program([limits] { return ollama_program(limits); });
  Background<OllamaServer> server([limits] { return ask_ollama(limits); });
  Background<Finding> disk([] { return disk_finding(); });
  Background<Finding> tesseract([limits] { return tesseract_finding(limits); });
  Background<Finding> pdftotext([limits] { return pdftotext_finding(limits); });
  Background<Finding> tray([bus, limits] { return tray_finding(bus, limits.bus); });
  Background<Finding> autostart([] { return autostart_finding(); });
  Background<Finding> unit([limits] { return unit_finding(limits.unit); });

  // Then each finding in the order of checks(), waited for until the deadline. The Backgrounds go
  // when run returns: a check that is done has its thread joined then.
  Findings findings(timing.overall);
  findings.add(secret_service_finding(bus, secret ? &*secret : nullptr, secret_deadline, limits.secret));
  findings.add(std::move(token_file));
  add_link_findings(findings, cloud.get(timing.deadline), options);
  // Waits do not add up: each get has the same end point, and time spent on one check is time the
  // others have been running too.
  auto prog = program.get(timing.deadline);
  auto srv = server.get(timing.deadline);
  for (auto& f : ollama_findings(prog, srv, [&](const char* name) { return findings.too_late(name); }))
    findings.add(std::move(f));
  findings.add(disk, "disk_space", timing.deadline);
  findings.add(tesseract, "tesseract", timing.deadline);
  findings.add(pdftotext, "pdftotext", timing.deadline);
  findings.add(tray, "tray_host", timing.deadline);
  findings.add(autostart, "autostart", timing.deadline);
  findings.add(unit, "user_unit", timing.deadline);
  // Added with |= to keep what the link report already noted. The Secret Service is asked
  // separately because its finding is made without `findings`, so it cannot set `late` there.
  findings.report.abandoned_work |= findings.late || (secret && secret->late());
  // A member of a local object is not moved on return by itself, hence the explicit move.
  return std::move(findings.report);
}

std::string render_text(const Report& report) {
  std::size_t width = 0;
  for (const auto& f : report.findings)
    width = std::max(width, f.label.size());
  std::string out = "Orvane Agent doctor\n";
  std::vector<std::string> failed;
  for (const auto& f : report.findings) {
    std::string word = status_word(f.status);
    if (f.status == Status::fail) {
      word = "FAIL";
      // Only required checks get here, since make() has turned the other failures into warnings;
      // the closing line relies on that when it says "2 required checks failed: TCP, TLS."
      failed.push_back(f.label);
    }
    out += fmt::format("  {:<5} {:<{}}  {}\n", word, f.label, width, shown(f.detail));
    // The eight leading spaces match the line above (two, a status word padded to five, one),
    // which puts "fix:" right under the detail.
    if (!f.fix.empty()) out += fmt::format("        {:<{}}  fix: {}\n", "", width, shown(f.fix));
  }
  if (failed.empty()) {
    out += "\nNothing required failed.\n";
  } else {
    std::string names;
    for (const auto& n : failed)
      names += (names.empty() ? "" : ", ") + n;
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
    // Stays lower case here, "fail" where the text output has "FAIL". Detail and fix go in as they
    // are, without the limit that shown() sets for the screen.
    item["status"] = status_word(f.status);
    item["required"] = f.required;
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
