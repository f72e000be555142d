// A recording event sink and a log capture, for the tests of whatever emits events or logs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/event_sink.h"
#include "core/logging.h"

namespace orvane::testing {

// Called with every event and log line, so a test can check the order across channels.
using Journal = std::function<void(const std::string& entry)>;

// The server URL a test's agent state starts with when the test does not care: nothing listens there.
inline constexpr const char* kUnusedServerUrl = "http://127.0.0.1:9";

class RecordingSink final : public EventSink {
 public:
  void emit(const std::string& event, const json& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(event, payload);
      if (journal_) journal_("event " + event + " " + dump_compact(payload));
    }
    cv_.notify_all();
  }
  void set_journal(Journal journal) {
    std::lock_guard lock(mu_);
    journal_ = std::move(journal);
  }
  std::vector<std::pair<std::string, json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> event_texts() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events())
      out.push_back(name + " " + dump_compact(payload));
    return out;
  }
  bool wait_for_events(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  // The agent-status events only, as text.
  std::vector<std::string> status_events() const {
    std::vector<std::string> out;
    for (const auto& e : event_texts()) {
      if (e.starts_with("agent-status ")) out.push_back(e);
    }
    return out;
  }
  bool wait_for_status_events(std::size_t n,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t count = 0;
      for (const auto& e : events_)
        count += e.first == "agent-status" ? 1 : 0;
      return count >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
  Journal journal_;
};

// Collects every log record as "level target message" while it lives.
class LogCapture {
 public:
  explicit LogCapture(const char* filter = "debug") : sink_(std::make_shared<Sink>()) {
    log::init(filter);
    log::add_sink(sink_);
  }
  ~LogCapture() {
    log::remove_sink(sink_);
    log::init("");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mu);
    return sink_->lines;
  }
  // Lines of one target, without the target.
  std::vector<std::string> lines_of(const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      const auto sp = line.find(' ');
      const auto sp2 = line.find(' ', sp + 1);
      if (line.compare(sp + 1, sp2 - sp - 1, target) == 0)
        out.push_back(line.substr(0, sp) + line.substr(sp2));
    }
    return out;
  }
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : lines())
      n += l == line ? 1 : 0;
    return n;
  }
  bool any_contains(const std::string& text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Waits until `pred` holds, looking again after every new line. `pred` runs without the lock (it may
  // read the lines), so a line that comes while it runs is noticed by its count, not by a wake-up.
  bool wait_for(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(sink_->lines_mu);
    for (;;) {
      const std::size_t seen = sink_->lines.size();
      lock.unlock();
      if (pred()) return true;
      lock.lock();
      if (!sink_->cv.wait_until(lock, deadline, [&] { return sink_->lines.size() != seen; })) {
        lock.unlock();
        return pred();
      }
    }
  }
  void set_journal(Journal journal) {
    std::lock_guard lock(sink_->lines_mu);
    sink_->journal = std::move(journal);
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mu;
    std::condition_variable_any cv;
    std::vector<std::string> lines;
    Journal journal;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string line = std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                         std::string(msg.logger_name.data(), msg.logger_name.size()) + " " +
                         std::string(msg.payload.data(), msg.payload.size());
      {
        std::lock_guard lock(lines_mu);
        if (journal) journal("log " + line);
        lines.push_back(std::move(line));
      }
      cv.notify_all();
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace orvane::testing
