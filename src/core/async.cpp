#include "core/async.h"

#include <exception>

#include "core/logging.h"

namespace orvane {

net::thread_pool& blocking_pool() {
  // Never destroyed: detached work may still be queued when the process exits.
  static auto* pool = new net::thread_pool(4);
  return *pool;
}

void spawn_detached(const net::any_io_executor& ex, awaitable<void> work, std::string what) {
  net::co_spawn(ex, std::move(work), [what = std::move(what)](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::agent()->error("{} failed: {}", what, ex.what());
    } catch (...) {
      log::agent()->error("{} failed", what);
    }
  });
}

}  // namespace orvane
