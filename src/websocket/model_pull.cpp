/*
 * Filters the model names of a configuration update and pulls the remaining ones in the
 * background, one after another. models_to_pull cuts and checks the list, ModelPuller::of finds
 * the one puller of the context, enqueue adds jobs under the mutex, and drain takes them until the
 * queue is empty. The queue state is held by shared pointer from both the service and the drain
 * coroutine, so neither depends on the other's lifetime for it. The `running` flag changes only
 * under the mutex, which keeps it to one drain at a time.
 */
#include "websocket/model_pull.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/logging.h"
#include "core/ui_events.h"
#include "ollama/model_name.h"
#include "websocket/protocol.h"

namespace orvane::websocket {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items)
    out += (out.empty() ? "" : ", ") + item;
  return out;
}

// One queued name: skipped when an installed model's name begins with it (the listing is taken when
// its turn comes, so an earlier pull of the same model counts), otherwise pulled and announced.
awaitable<void> pull_if_missing(const std::string& name, const std::shared_ptr<EventSink>& events,
                                const ollama::Client& ollama) {
  auto log = log::websocket();
  std::vector<std::string> installed;
  // A failed listing does not stop the job: `installed` stays empty, nothing matches, and the pull
  // is tried anyway.
  if (auto listed = co_await ollama.list_models(); listed.ok()) installed = std::move(listed.value());
  if (model_installed(installed, name)) {
    log->info("Model '{}' already installed, skipping pull", log::outside(name));
    co_return;
  }
  log->info("Auto-pulling missing model: {}", log::outside(name));
  events->emit(ui_event::kModelPullStart, json{{"model", name}});
  auto pulled = co_await ollama.pull_model(name);
  if (pulled.ok()) {
    log->info("Model '{}' pulled successfully", log::outside(name));
    events->emit(ui_event::kModelPullComplete, json{{"model", name}});
  } else {
    log->error("Failed to pull model '{}': {}", log::outside(name), log::outside(pulled.error_text()));
    events->emit(ui_event::kModelPullError, json{{"model", name}, {"error", pulled.error_text()}});
  }
}

// The executor below a strand of the caller's (the connection's), so that the pulls get a strand of
// their own on the same context rather than sharing the connection's.
net::any_io_executor unwrapped(const net::any_io_executor& ex) {
  // target() gives null unless the executor holds exactly the type asked for, so each kind of
  // strand needs its own test. Any other executor is returned as it came.
  if (const auto* s = ex.target<net::strand<net::any_io_executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<net::strand<net::io_context::executor_type>>())
    return s->get_inner_executor();
  return ex;
}

}  // namespace

std::vector<std::string> model_registries_from(std::string_view value) {
  std::vector<std::string> out;
  std::string current;
  // Ends the current word. Empty words and repeats are dropped: " HF.co, hf.co" flushes four times
  // and yields the single entry hf.co.
  auto flush = [&] {
    if (!current.empty() && std::find(out.begin(), out.end(), current) == out.end()) out.push_back(current);
    current.clear();
  };
  for (char c : value) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      flush();
    } else {
      // Lower case matters because model_name_refusal compares registries character by character.
      current += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  // The last word has no separator after it, so it is flushed here.
  flush();
  if (out.empty()) out = {ollama::kDefaultRegistry, "hf.co"};
  return out;
}

std::vector<std::string> model_registries_from_environment() {
  const char* value = std::getenv(kModelRegistriesVariable);
  // An unset variable is read like an empty one; a string_view must not be built from a null
  // pointer.
  return model_registries_from(value != nullptr ? value : "");
}

std::optional<std::string> model_name_refusal(std::string_view name,
                                              const std::vector<std::string>& registries) {
  // The length is tested on the raw text, before any parsing is spent on it.
  if (name.size() > ollama::kMaxModelNameLength)
    return "the name is longer than " + std::to_string(ollama::kMaxModelNameLength) + " characters";
  auto parsed = ollama::parse_model_name(name);
  if (!parsed)
    return std::string("not a model name of the form [host/][namespace/]model[:tag] that Ollama accepts");
  const std::string registry = parsed->registry();
  if (std::find(registries.begin(), registries.end(), registry) == registries.end()) {
    return "its registry " + registry + " is not allowed (" + kModelRegistriesVariable + ": " +
           joined(registries) + ")";
  }
  return std::nullopt;
}

std::vector<std::string> models_to_pull(std::vector<std::string> names,
                                        const std::vector<std::string>& registries) {
  auto log = log::websocket();
  if (names.size() > kMaxModelsPerUpdate) {
    log->warn("Config update names {} models; only the first {} are read", names.size(), kMaxModelsPerUpdate);
    // The cut comes before the checks, so refused and repeated names use up the limit too: of 10
    // names with 3 refused among the first 8, at most 5 come out.
    names.resize(kMaxModelsPerUpdate);
  }
  std::vector<std::string> out;
  for (auto& name : names) {
    if (auto why = model_name_refusal(name, registries)) {
      log->warn("Skipping model '{}' from the config update: {}", log::outside(name), *why);
      continue;
    }
    // The name is moved only once it is known to be new, and pushing at the end keeps the update's
    // order.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

// Asio tells services apart by this object, so it is the key under which the context stores the
// puller.
net::execution_context::id ModelPuller::id;

ModelPuller::ModelPuller(net::execution_context& context) : net::execution_context::service(context) {}

ModelPuller& ModelPuller::of(const net::any_io_executor& ex) {
  // use_service creates the puller on the first call for a context and returns that same one
  // afterwards.
  return net::use_service<ModelPuller>(net::query(ex, net::execution::context));
}

void ModelPuller::enqueue(const net::any_io_executor& ex, std::shared_ptr<EventSink> events,
                          std::vector<std::string> names, ollama::Client client) {
  // Names not queued are collected here and logged after the mutex is released, so that logging
  // does not hold up a running drain.
  std::vector<std::string> waiting, full;
  bool start = false;
  {
    std::lock_guard lock(state_->mu);
    for (auto& name : names) {
      // `pending` is asked rather than `queue`, since a model being pulled has already left the
      // queue. For the same reason the limit below counts it: 64 pending can be one being pulled
      // and 63 queued.
      if (state_->pending.contains(name)) {
        waiting.push_back(std::move(name));
      } else if (state_->pending.size() >= kMaxQueuedModels) {
        full.push_back(std::move(name));
      } else {
        // The set takes its copy first; the next line moves the name into the job.
        state_->pending.insert(name);
        state_->queue.push_back(Job{std::move(name), events, client});
      }
    }
    // Decided under the same lock as the queueing. drain clears `running` only when it finds the
    // queue empty under that lock, so a new job is either seen by the running drain or starts
    // another.
    if (!state_->running && !state_->queue.empty()) start = state_->running = true;
    if (start && !strand_) strand_ = net::make_strand(unwrapped(ex));
  }
  auto log = log::websocket();
  for (const auto& name : waiting)
    log->debug("Model '{}' is already waiting to be pulled", log::outside(name));
  for (const auto& name : full)
    log->warn("Skipping model '{}' from the config update: {} models are waiting to be pulled",
              log::outside(name), kMaxQueuedModels);
  if (start) spawn_detached(*strand_, drain(state_), "Model pull");
}

awaitable<void> ModelPuller::drain(std::shared_ptr<State> state) {
  for (;;) {
    // The job outlives the lock's block, because the mutex must not be held across the co_await
    // below: enqueue would block for the whole pull, and the coroutine may resume on another
    // thread than the one that locked it.
    std::optional<Job> job;
    {
      std::lock_guard lock(state->mu);
      if (state->queue.empty()) {
        state->running = false;
        co_return;
      }
      job.emplace(std::move(state->queue.front()));
      state->queue.pop_front();
    }
    try {
      co_await pull_if_missing(job->name, job->events, job->client);
    } catch (const std::exception& e) {
      log::websocket()->error("Failed to pull model '{}': {}", log::outside(job->name),
                              log::outside(e.what()));
    }
    // Reached after success and failure alike, so a later update may name the model again. The
    // lock ends with the loop body, before the next turn takes the mutex anew.
    std::lock_guard lock(state->mu);
    state->pending.erase(job->name);
  }
}

// Before any service of the context is destroyed: the strand belongs to the context's strand
// service, which may go first.
void ModelPuller::shutdown() {
  std::lock_guard lock(state_->mu);
  // Jobs not yet begun are dropped here, which also lets go of the event sinks and clients they
  // hold.
  state_->queue.clear();
  strand_.reset();
}

}  // namespace orvane::websocket
