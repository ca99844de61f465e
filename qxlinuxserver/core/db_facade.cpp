// Database start-up: each store is opened, given its schema when new, and the entity database's
// version is checked and recorded.
#include "qxlinuxserver/core/db_facade.h"

#include <glib.h>
#include <sys/stat.h>

#include <any>
#include <cerrno>
#include <filesystem>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/os/qxlssyslog.h"
#include "libcommon/tools/format.h"
#include "qxlinuxserver/core/server_config.h"

namespace qx {

std::atomic<db_facade*> db_facade::instance_{nullptr};
qx::mutex db_facade::mutex_;

namespace {

// Keys are looked up strictly: a missing key or a non-text value is an error naming key and section.
std::string text_key(const app_config_unit& unit, std::string_view section, const char* key) {
    return config_value<std::string>(unit, section, key);
}

// The connector and the connection of a store: the file name for SQLite (its folder created
// first), the connection string otherwise.
struct store_place {
    std::string connector;
    std::string connection;
    std::string schema;
};

store_place place_of(const app_config_unit& unit, std::string_view section) {
    store_place place;
    place.connector = text_key(unit, section, config_const::connector);
    place.schema = text_key(unit, section, config_const::schemedb);
    if (place.connector == "sqlite") {
        place.connection = text_key(unit, section, config_const::filename);
        // A URI name makes no folders: the back end refuses it.
        if (!place.connection.starts_with("file:")) db_facade::create_parent_dir(place.connection);
    } else {
        place.connection = text_key(unit, section, config_const::connection);
    }
    return place;
}

[[noreturn]] void fail_parent_dir(int error) {
    throw qxls_exception(format::format_v("%s (%d)", g_strerror(error), error), error);
}

}  // namespace

db_facade::db_facade(stores parts)
    : messages_(std::move(parts.messages)),
      entities_(std::move(parts.entities)),
      events_(std::move(parts.events)),
      dbdfield_(parts.dfield ? std::move(parts.dfield) : std::make_shared<dynamic_field>()) {
    if (!entities_)
        qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, true, QX_FILE, __LINE__);
}

db_facade* db_facade::instance() {
    db_facade* current = instance_.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    qx::lock_guard lock(mutex_);
    current = instance_.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    const server_config& config = *server_config::instance();
    // A failed start leaves nothing behind: the stores opened so far close with `parts`.
    auto* facade = new db_facade(open_stores(config.get_database(), config.get_agent_db_socket(), config.get_events()));
    instance_.store(facade, std::memory_order_release);
    return facade;
}

void db_facade::destroy() {
    if (instance_.load(std::memory_order_acquire) == nullptr) return;
    qx::lock_guard lock(mutex_);
    db_facade* facade = instance_.load(std::memory_order_acquire);
    if (facade == nullptr) return;
    facade->dbdfield_.reset();
    facade->events_.reset();
    facade->entities_.reset();
    facade->messages_.reset();
    delete facade;
    instance_.store(nullptr, std::memory_order_release);
}

db_facade::stores db_facade::open_stores(const app_config_unit& database, const app_config_unit& messages_unit,
                                         const app_config_unit& events_unit) {
    stores parts;

    // Entity database.
    const std::string maintenance = text_key(database, "database", config_const::maintenancedb);
    const store_place entities = place_of(database, "database");
    parts.entities = entities_creator::create(entities.connector, entities.connection);
    if (!parts.entities->is_table_exist("config")) parts.entities->load_ddl_file(entities.schema);

    auto row = parts.entities->select(db_select::db_config());
    if (!row)
        qxls_exception::throw_exception(e_internal, exception_codes::db_error, false, QX_FILE, __LINE__,
                                        "Database is not correct", -1);
    const std::string dbversion = row->dbversion();
    if (dbversion.empty())
        qxls_exception::throw_exception(e_internal, exception_codes::db_error, false, QX_FILE, __LINE__,
                                        "Version is not correct", -1);
    if (!server_config::verify_db_version(app_version(dbversion))) {
        log_server::get_client()->write("Database:%s", dbversion);
        qxls_exception::throw_exception(e_internal, exception_codes::db_error, false, QX_FILE, __LINE__,
                                        "Version is not correct", -1);
    }
    if (row->appversion().empty()) {
        trans_guard guard(parts.entities);
        parts.entities->update(db_update::db_config().appversion(server_config::get_version(false)));
        // A failed commit is rolled back by the guard; the server runs without the record.
        try {
            guard.commit();
        } catch (const qxls_exception&) {
        }
    }
    parts.entities->maintenance_file(maintenance);

    // Agent message store.
    const store_place messages = place_of(messages_unit, "transport.agentsocket.database");
    parts.messages = std::make_shared<storage_queue_impl>(messages.connector, messages.connection);
    parts.messages->load_ddl_file(messages.schema);

    // Event store.
    const store_place events = place_of(events_unit, "events");
    parts.events = events_creator::create(events.connector, events.connection);
    if (!parts.events->is_table_exist("aws_events")) parts.events->load_ddl_file(events.schema);

    parts.dfield = std::make_shared<dynamic_field>();
    return parts;
}

entities_db_ptr db_facade::get_entities() {
    if (!entities_) qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
    if (!entities_->is_open()) entities_->open();
    return entities_;
}

std::string db_facade::get_parent_dir(const std::string& file) {
    return std::filesystem::path(file).parent_path().string();
}

bool db_facade::create_parent_dir(const std::string& file) {
    const std::string parent = get_parent_dir(file);
    if (parent.empty()) fail_parent_dir(EINVAL);
    struct stat st{};
    if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;

    // Each missing folder on the way down, owner-only: the databases below hold keys.
    std::filesystem::path partial;
    for (const auto& part : std::filesystem::path(parent)) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        const int error = errno;
        if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        fail_parent_dir(error == EEXIST ? ENOTDIR : error);
    }
    return true;
}

}  // namespace qx
