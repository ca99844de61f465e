// The event store: an entity store over the event database.
#pragma once

#include <memory>
#include <string>

#include "qxlinuxserver/core/entities_db.h"

namespace qx {

class events_impl : public entities_db {
public:
    using entities_db::entities_db;
};

using events_db_ptr = std::shared_ptr<events_impl>;

class events_creator {
public:
    // An opened event store; a failing open releases it and propagates.
    static events_db_ptr create(const std::string& connector, const std::string& connection);
};

}  // namespace qx
