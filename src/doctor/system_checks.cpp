/*
 * Checks the programs and desktop services around the agent: OCR, PDF text, the tray host, start
 * at login and the systemd user unit. Apart from the autostart check, the functions run a command
 * under a time limit and read its output. They test finished first, then started, and only then
 * the output, so each way of failing gets its own message. Checks that make no sense on the
 * machine, such as the tray without a desktop session, return skip instead of warn.
 */
#include <filesystem>
#include <system_error>

#include "commands/autostart.h"
#include "core/logging.h"
#include "doctor/checks.h"

namespace orvane::doctor {

namespace fs = std::filesystem;

// Runs tesseract twice, first for its version and then for its languages. Each run has the full
// program limit, so the check can take up to twice that time.
Finding tesseract_finding(const Limits& limits) {
  ProgramRun version = run_program("tesseract", {"--version"}, limits.program);
  const std::string install = "sudo apt install tesseract-ocr tesseract-ocr-eng";
  // Tested before started, so the "not found" finding below is reached only if run_program reports
  // a program that could not start as finished.
  if (!version.finished)
    return make("tesseract", Status::warn,
                "tesseract --version gave no answer within " + seconds_text(limits.program) + " s");
  if (!version.started)
    return make("tesseract", Status::warn, "not found on the PATH: OCR tasks will fail", install);
  // The version line is taken from standard output, or from standard error when the first line
  // there is empty.
  std::string name = first_line(version.output.out);
  if (name.empty()) name = first_line(version.output.err);
  name = log::outside(name);
  ProgramRun langs = run_program("tesseract", {"--list-langs"}, limits.program);
  bool english = false;
  if (langs.started) {
    std::string_view text = langs.output.out;
    while (!text.empty() && !english) {
      const auto nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The whole line must match, so the heading of the list or a name that merely contains "eng"
      // does not count.
      english = line == "eng";
      // A last line without a newline needs its own case: npos + 1 wraps to 0, nothing would be
      // removed and the loop would not end.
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
  // The opposite order from tesseract, since pdftotext prints its version on standard error. The
  // exit status is not consulted.
  std::string line = first_line(run.output.err);
  if (line.empty()) line = first_line(run.output.out);
  return make("pdftotext", Status::ok, log::outside(line));
}

// Asks the bus daemon whether the StatusNotifierWatcher name has an owner. That question goes to
// the daemon itself, so it does not start a tray host.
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
  // dbus-send prints the reply as text, with the answer as "boolean true" or "boolean false". A
  // successful exit means only that the bus replied, so the text has to be searched.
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
  auto enabled = commands::make_platform_autostart()->is_enabled();
  // The result has two layers: this tests whether the setting could be read, and the next line
  // tests the setting itself.
  if (!enabled) return make("autostart", Status::warn, "cannot tell: " + enabled.error_text());
  if (*enabled) return make("autostart", Status::ok, "on: the agent starts at login");
  return make("autostart", Status::warn, "off: the agent does not start at login",
              "tick \"Launch on system startup\" in the window's settings");
}

Finding unit_finding(milliseconds limit) {
  std::error_code ec;
  // This folder exists only when systemd is the running init system, so other systems are skipped
  // before systemctl is tried.
  if (!fs::exists("/run/systemd/system", ec))
    return make("user_unit", Status::skip, "systemd is not running here");
  ProgramRun run = run_program("systemctl", {"--user", "is-active", "orvane-agent"}, limit);
  if (!run.finished)
    return make("user_unit", Status::warn, "systemctl gave no answer within " + seconds_text(limit) + " s");
  if (!run.started) return make("user_unit", Status::skip, "systemctl is not installed");
  // The state is read from the output and not from the exit status, because is-active exits with
  // an error for any unit that is not active while still printing its state.
  const std::string state = log::outside(first_line(run.output.out));
  if (state.empty()) return make("user_unit", Status::skip, "no systemd user manager");
  if (state == "active") return make("user_unit", Status::ok, "orvane-agent.service is active");
  // Must come before the test for "failed": in a desktop session an unused unit is no problem,
  // whatever its state. An active unit has already returned ok above.
  if (desktop_session())
    return make("user_unit", Status::skip,
                "orvane-agent.service is " + state + " (the desktop agent does not use it)");
  if (state == "failed")
    return make("user_unit", Status::warn, "orvane-agent.service has failed",
                "see why: journalctl --user -u orvane-agent");
  // Reached without a desktop session for the remaining states, for example "inactive".
  return make("user_unit", Status::warn, "orvane-agent.service is " + state,
              "systemctl --user enable --now orvane-agent (and sudo loginctl enable-linger \"$USER\")");
}

}  // namespace orvane::doctor
