#include "core/async.h"

namespace orvane {

net::thread_pool& blocking_pool() {
  // Never destroyed: detached work may still be queued when the process exits.
  static auto* pool = new net::thread_pool(4);
  return *pool;
}

}  // namespace orvane
