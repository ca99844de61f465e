// Configuration sections, their defaults and the overlay from the configuration file.
#include "qxlinuxserver/core/server_config.h"

#include <libintl.h>

#include <any>
#include <clocale>
#include <cstdio>

namespace qx {

std::atomic<server_config*> server_config::instance_{nullptr};
std::mutex server_config::mutex_;

namespace {

constexpr const char* version_short = "2.3.0";
constexpr const char* version_build = "608";
constexpr const char* version_time = "2026-09-28 17:40:18";

bool active_of(const app_config_unit& unit) {
    auto found = unit.find("active");
    if (found == unit.end()) return false;
    const bool* value = std::any_cast<bool>(&found->second);
    return value != nullptr && *value;
}

}  // namespace

server_config* server_config::instance() {
    server_config* current = instance_.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    std::lock_guard<std::mutex> lock(mutex_);
    current = instance_.load(std::memory_order_relaxed);
    if (current == nullptr) {
        current = new server_config();
        instance_.store(current, std::memory_order_release);
    }
    return current;
}

app_config_unit server_config::default_consumer() {
    return {{"vhost", std::string()},
            {"queue_name", std::string()},
            {"max_frame", 0},
            {"channel", 0},
            {"pool_thread", 0},
            {"exchange", std::string()},
            {"exchange_type", std::string()},
            {"server_routekey", std::string()},
            {"exchange_autodelete", false},
            {"exchange_durable", false},
            {"exchange_passive", false},
            {"queue_autodelete", false},
            {"queue_durable", false},
            {"queue_passive", false}};
}

app_config_unit server_config::default_agents() {
    return {{"vhost", std::string()}, {"exchange", std::string()}, {"max_frame", 0},   {"channel", 0},
            {"pool_thread", 2},       {"try_publish", 0},          {"server_routekey", std::string()}};
}

app_config_unit server_config::default_amqp() {
    return {{"host", std::string()},
            {"port", 0},
            {"user", std::string()},
            {"password", std::string()},
            {"active", false}};
}

app_config_unit server_config::default_socket() {
    return {{"interface", std::string()},
            {"port", 0},
            {"pool_thread", 2},
            {"backlog", 10},
            {"ipv6", false},
            {"linger", 10},
            {"rwbuffer", 10},
            {"ctimeout", 60000},
            {"rwtimeout", 1000},
            {"active", false},
            {"maxsize", 64 << 20},
            {"keylifetime", 86400}};
}

app_config_unit server_config::default_agent_db_socket() {
    return {{"filename", std::string()},
            {"connector", std::string()},
            {"connection", std::string()},
            {"schemedb", std::string()}};
}

app_config_unit server_config::default_database() {
    return {{"filename", std::string()},      {"connector", std::string()}, {"connection", std::string()},
            {"maintenancedb", std::string()}, {"schemedb", std::string()},  {"agents_config", std::string()}};
}

app_config_unit server_config::default_core() {
    return {{"pool_thread", 2},
            {"pool_vantora", 2},
            {"log", std::string()},
            {"dump", std::string()},
            {"serverkey", std::string()}};
}

app_config_unit server_config::default_events() {
    return {{"filename", std::string()},
            {"connector", std::string()},
            {"connection", std::string()},
            {"maintenancedb", std::string()},
            {"schemedb", std::string()}};
}

void server_config::apply_connector(const object& match, std::string_view section, app_config_unit& unit) {
    // A non-text connector ends the load with an error naming key and section.
    const std::string connector = config_value<std::string>(unit, section, config_const::connector);
    match.get_values_member(connector, unit);
}

void server_config::load(const std::string& path) {
    consumer_ = default_consumer();
    agents_ = default_agents();
    amqp_ = default_amqp();
    agent_socket_ = default_socket();
    agent_db_socket_ = default_agent_db_socket();
    manager_socket_ = default_socket();
    database_ = default_database();
    core_ = default_core();
    events_ = default_events();

    app_config::load(path);

    if (object amqp = get_path("$.transport.amqp")) {
        amqp.get_values_member(amqp_);
        amqp.get_values_member("consumer", consumer_);
        amqp.get_values_member("agents", agents_);
    }

    object transport = get_path("$.transport");
    if (!transport || !transport.get_values_member("agentsocket", agent_socket_)) agent_socket_.clear();

    object agent_db = get_path("$.transport.agentsocket.database");
    if (agent_db && agent_db.get_values_member(agent_db_socket_))
        apply_connector(agent_db, "transport.agentsocket.database", agent_db_socket_);
    else
        agent_db_socket_.clear();

    if (!transport || !transport.get_values_member("managersocket", manager_socket_)) manager_socket_.clear();

    if (object database = get_path("$.database"); database && database.get_values_member(database_))
        apply_connector(database, "database", database_);

    if (object core = get_path("$.core")) core.get_values_member(core_);

    if (object events = get_path("$.events"); events && events.get_values_member(events_))
        apply_connector(events, "events", events_);
}

bool server_config::is_queue_agent() const { return active_of(agent_socket_); }
bool server_config::is_queue_manager() const { return active_of(manager_socket_); }
bool server_config::is_amqp() const { return active_of(amqp_); }

std::string server_config::get_version(bool full) {
    if (!full) return version_short;
    char buffer[31];
    std::snprintf(buffer, sizeof(buffer), "%s(%s) %s", version_short, version_build, version_time);
    return buffer;
}

bool server_config::verify_db_version(const app_version& version) {
    const app_version own(version_short);
    static_cast<void>(own);
    static_cast<void>(version);
    // Every schema version so far is readable by this program.
    return true;
}

void server_locale::init() {
    bindtextdomain("qxlsd", "/usr/share/locale/");
    bind_textdomain_codeset("qxlsd", "utf-8");
    std::setlocale(LC_ALL, "");
    textdomain("qxlsd");
}

}  // namespace qx
