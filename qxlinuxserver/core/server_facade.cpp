// Creation and publication of the server object.
#include "qxlinuxserver/core/server_facade.h"

namespace qx {

server_facade::server_facade()
    : main_pool_(std::make_shared<thread_pool>()),
      crypto_pool_(std::make_shared<pool_vantora>()),
      close_(std::make_shared<event>(true)) {}

server_facade* server_facade::instance() {
    server_facade* published = instance_.load(std::memory_order_acquire);
    if (published) return published;
    lock_guard lock(mutex_);
    published = instance_.load(std::memory_order_relaxed);
    if (!published) {
        // Published only once fully built, so no thread sees a half-made object.
        published = new server_facade();
        instance_.store(published, std::memory_order_release);
    }
    return published;
}

}  // namespace qx
