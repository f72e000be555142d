// What the doctor's checks share: their deadlines, the making of a finding, programs run with a time
// limit, and a few facts about the session.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "doctor/doctor.h"

namespace orvane::doctor {

using std::chrono::milliseconds;

// The deadline of each check, all multiplied by Options::time_scale.
struct Limits {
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

// A finding of a known check. A problem in a check that is not required is a warning, never a failure.
Finding make(const std::string& name, Status status, std::string detail, std::string fix = {});

std::string seconds_text(milliseconds d);

// An environment variable that is set and not empty.
std::optional<std::string> env(const char* name);

// A program run with a time limit on a runtime of its own. A program still running at the limit is
// left to the end of the doctor (the caller ends every such child then).
struct ProgramRun {
  bool finished = false;  // within the limit
  bool started = false;
  std::string error;  // why it could not be started
  ProcessOutput output;
};
ProgramRun run_program(const std::string& program, std::vector<std::string> args, milliseconds limit);

// The first and the last line of a program's output that is not blank, without the line end.
std::string first_line(std::string_view text);
std::string last_line(std::string_view text);

// The session bus's address, without ever starting a bus: DBUS_SESSION_BUS_ADDRESS, else the
// per-user bus socket under XDG_RUNTIME_DIR.
std::optional<std::string> session_bus_address();

// A graphical session: DISPLAY or WAYLAND_DISPLAY is set.
bool desktop_session();

}  // namespace orvane::doctor
