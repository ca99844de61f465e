// The opened-event-store factory.
#include "qxlinuxserver/core/events.h"

namespace qx {

events_db_ptr events_creator::create(const std::string& connector, const std::string& connection) {
    auto store = std::make_shared<events_impl>(connector, connection);
    store->open();
    return store;
}

}  // namespace qx
