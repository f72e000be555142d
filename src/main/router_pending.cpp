// Transitional: the command router is built in its own library (src/commands); until it is part of
// this tree every call is answered with the router's not-found error.
#include "commands/router.h"

namespace orvane::commands {
namespace {
class PendingRouter final : public Router {
 public:
  awaitable<Outcome> call(std::string name, json) override {
    co_return make_error("command " + name + " not found");
  }
};
}  // namespace

std::shared_ptr<Router> make_router(std::shared_ptr<CloudLink>) {
  return std::make_shared<PendingRouter>();
}
}  // namespace orvane::commands
