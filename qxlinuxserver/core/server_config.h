// The daemon's configuration: nine sections read once from the JSON configuration file, each
// starting from built-in defaults. Also the program's version texts and the gettext set-up.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "libcommon/core/app_config.h"
#include "qxlinuxserver/core/app_version.h"

namespace qx {

// Key names read by more than one component.
namespace config_const {
inline constexpr const char* maintenancedb = "maintenancedb";
inline constexpr const char* schemedb = "schemedb";
inline constexpr const char* connection = "connection";
inline constexpr const char* connector = "connector";
inline constexpr const char* agents_config = "agents_config";
inline constexpr const char* serverkey = "serverkey";
inline constexpr const char* dumpdirname = "dump";
inline constexpr const char* logfilename = "log";
inline constexpr const char* filename = "filename";
inline constexpr const char* server_routekey = "server_routekey";
inline constexpr const char* exchange_type = "exchange_type";
inline constexpr const char* exchange = "exchange";
inline constexpr const char* queue_name = "queue_name";
inline constexpr const char* vhost = "vhost";
inline constexpr const char* interface = "interface";
inline constexpr const char* amqp_password = "password";
inline constexpr const char* amqp_user = "user";
inline constexpr const char* amqp_host = "host";
}  // namespace config_const

class server_config : public app_config {
public:
    // The one configuration object, created empty on first use and never destroyed.
    static server_config* instance();

    ~server_config() override = default;
    server_config(const server_config&) = delete;
    server_config& operator=(const server_config&) = delete;

    // Resets every section to its defaults and overlays what the file at `path` holds. Runs once,
    // before other threads exist; afterwards the sections are only read.
    void load(const std::string& path) override;

    const app_config_unit& get_consumer() const { return consumer_; }
    const app_config_unit& get_agents() const { return agents_; }
    const app_config_unit& get_amqp() const { return amqp_; }
    const app_config_unit& get_manager_socket() const { return manager_socket_; }
    const app_config_unit& get_agent_socket() const { return agent_socket_; }
    const app_config_unit& get_agent_db_socket() const { return agent_db_socket_; }
    const app_config_unit& get_database() const { return database_; }
    const app_config_unit& get_core() const { return core_; }
    const app_config_unit& get_events() const { return events_; }

    // `active` of the section as a bool; false when it is missing or not a bool.
    bool is_queue_agent() const;
    bool is_queue_manager() const;
    bool is_amqp() const;

    // "2.3.0", or with `full` the version, build number and build time (30 characters).
    static std::string get_version(bool full);
    // Whether a database of that version can be used by this program.
    static bool verify_db_version(const app_version& version);

    // Default contents of each section.
    static app_config_unit default_consumer();
    static app_config_unit default_agents();
    static app_config_unit default_amqp();
    static app_config_unit default_socket();
    static app_config_unit default_agent_db_socket();
    static app_config_unit default_database();
    static app_config_unit default_core();
    static app_config_unit default_events();

protected:
    server_config() = default;

private:
    // Overlays the section once more with the member named by its own `connector` value.
    static void apply_connector(const object& match, std::string_view section, app_config_unit& unit);

    app_config_unit consumer_;
    app_config_unit agents_;
    app_config_unit manager_socket_;
    app_config_unit agent_socket_;
    app_config_unit agent_db_socket_;
    app_config_unit amqp_;
    app_config_unit database_;
    app_config_unit core_;
    app_config_unit events_;

    static std::atomic<server_config*> instance_;
    static std::mutex mutex_;  // guards creation of instance_
};

struct server_locale {
    // Binds the "qxlsd" message catalogue and the process locale.
    static void init();
};

}  // namespace qx
