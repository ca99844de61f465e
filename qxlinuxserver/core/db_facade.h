// The process-wide owner of the server's three databases (entities, agent messages, events) and
// of the dynamic-field map. Opened on first use from the server configuration.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/secure_string.h"
#include "qxlinuxserver/core/app_version.h"
#include "qxlinuxserver/core/dynamic_field.h"
#include "qxlinuxserver/core/entities_db.h"
#include "qxlinuxserver/core/events.h"
#include "qxlinuxserver/queues/storage.h"

namespace qx {

using dynamic_field_ptr = std::shared_ptr<dynamic_field>;

class db_facade {
public:
    // Creates and opens the facade on the first call; a failed start leaves no facade behind and
    // the next call tries again.
    static db_facade* instance();
    // Releases the facade at shutdown; nothing when there is none.
    static void destroy();

    db_facade(const db_facade&) = delete;
    db_facade& operator=(const db_facade&) = delete;

    // The entity database, reopened first when its connection was closed.
    entities_db_ptr get_entities();
    storage_queue_db_ptr get_messages() const { return messages_; }
    events_db_ptr get_notify() const { return events_; }
    dynamic_field_ptr get_dfield() const { return dbdfield_; }

    // The folder part of a path; empty for a bare file name.
    static std::string get_parent_dir(const std::string& file);
    // Creates the missing folders above a database file (owner-only); false when the folder was
    // there already.
    static bool create_parent_dir(const std::string& file);

private:
    db_facade() = default;
    ~db_facade() = default;

    void init();

    // Set by init() before the facade is published; constant afterwards.
    storage_queue_db_ptr messages_;
    entities_db_ptr entities_;
    events_db_ptr events_;
    dynamic_field_ptr dbdfield_;

    static std::atomic<db_facade*> instance_;
    static std::mutex mutex_;  // serialises creation and destruction
};

}  // namespace qx
