// The owner of the server's three databases (entities, agent messages, events) and of the
// dynamic-field map. Production code reaches the process-wide one, opened on first use from the
// server configuration, through instance(); a test builds its own from explicit parts.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "libcommon/core/app_config.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/secure_string.h"
#include "libcommon/tools/thread_annotations.h"
#include "qxlinuxserver/core/app_version.h"
#include "qxlinuxserver/core/dynamic_field.h"
#include "qxlinuxserver/core/entities_db.h"
#include "qxlinuxserver/core/events.h"
#include "qxlinuxserver/queues/storage.h"

namespace qx {

using dynamic_field_ptr = std::shared_ptr<dynamic_field>;

class db_facade {
public:
    // What a facade holds. Only the entity store is required; a missing dynamic-field map is made.
    struct stores {
        entities_db_ptr entities;
        storage_queue_db_ptr messages;
        events_db_ptr events;
        dynamic_field_ptr dfield;
    };

    // Opens the three stores as their configuration sections describe them ("connector",
    // "filename" or "connection", "schemedb"; the entity section's "maintenancedb"): each gets
    // its schema when new, and the entity database's version is checked and recorded.
    static stores open_stores(const app_config_unit& database, const app_config_unit& messages,
                              const app_config_unit& events);

    // A facade over parts the caller built; a null entity store raises.
    explicit db_facade(stores parts);
    ~db_facade() = default;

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
    // Constant after construction.
    storage_queue_db_ptr messages_;
    entities_db_ptr entities_;
    events_db_ptr events_;
    dynamic_field_ptr dbdfield_;

    static std::atomic<db_facade*> instance_;
    static qx::mutex mutex_;  // serialises creation and destruction
};

}  // namespace qx
