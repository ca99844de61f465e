// Routing of stored agent messages to their stations, outbound mail, and the ordered shutdown.
#include "qxlinuxserver/core/agent_dispatcher.h"

#include <functional>
#include <string_view>
#include <utility>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/os/qxlssyslog.h"
#include "libcommon/tools/lexical_cast.h"
#include "qxlinuxserver/core/db_facade.h"
#include "qxlinuxserver/core/server_config.h"

namespace qx {

namespace {

void report_current(int Line) {
    log_client_ptr log = log_server::get_client();
    try {
        throw;
    } catch (const qxls_exception& e) {
        syslog::write(JornalError, "%s", std::string(e.what()));
        if (!e.backtrace().empty())
            log->write("Exception:%s\n%s", std::string(e.what()), e.backtrace());
        else
            log->write("%s", std::string(e.what()));
    } catch (const std::exception& e) {
        syslog::write(JornalError, "%s", std::string(e.what()));
        log->write("%s", std::string(e.what()));
    } catch (...) {
        syslog::write(JornalError, "Exception:Undefined exception (%s:%d)", QX_FILE, Line);
        log->write("Exception:Undefined exception (%s:%d)", QX_FILE, Line);
    }
}

}  // namespace

std::size_t agent_dispatcher::bytes_hash::operator()(const bytes& b) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

agent_dispatcher::agent_dispatcher(agent_dispatcher_parts Parts)
    : parts_(std::move(Parts)),
      agents_queue_(std::make_shared<message_queue_agents>(parts_.queue)),
      scheduler_(parts_.queue.pool) {}

agent_dispatcher::~agent_dispatcher() {
    try {
        close();
    } catch (...) {
    }
}

entities_db_ptr agent_dispatcher::entities() {
    return parts_.queue.entities ? parts_.queue.entities : db_facade::instance()->get_entities();
}

storage_queue_db_ptr agent_dispatcher::messages() {
    return parts_.queue.messages ? parts_.queue.messages : db_facade::instance()->get_messages();
}

void agent_dispatcher::run(const auth_pass& AuthPass) {
    load_agents();
    const bool active = parts_.configured ? parts_.active : server_config::instance()->is_queue_agent();
    if (!active) return;
    const app_config_unit& socket = parts_.configured ? parts_.socket : server_config::instance()->get_agent_socket();
    agents_queue_->init(
        socket, [this](message_storage_ptr M) { return dispatcher_agent(std::move(M)); }, AuthPass);
}

void agent_dispatcher::close() {
    // No routing after the scheduler closed: the queue (server and inbox task) stops first.
    agents_queue_->close();
    scheduler_.close();
    agents_map dropped;
    {
        qx::lock_guard lock(agents_lock_);
        dropped.swap(agents_);
    }
}

std::size_t agent_dispatcher::size() const {
    qx::lock_guard lock(agents_lock_);
    return agents_.size();
}

bool agent_dispatcher::is_default_agent(const station_id& Id) {
    auto row = entities()->select(db_select::auth().username(message_queue_agents::default_user));
    if (!row) qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
    return row->kkpid() == Id;
}

bool agent_dispatcher::dispatcher_agent(message_storage_ptr Message) {
    try {
        log_client_ptr log = log_server::get_client();
        const station_id& id = Message->station.get();
        agent_station_ptr station;
        bool created = false;
        {
            qx::lock_guard lock(agents_lock_);
            auto it = agents_.find(id);
            if (it != agents_.end()) {
                station = it->second;
            } else {
                const bool flag = is_default_agent(id);
                station_id copy = id;
                station = parts_.make_station ? parts_.make_station(std::move(copy), flag)
                                              : std::make_shared<agent_station>(std::move(copy), flag,
                                                                                agent_station_services{entities(), messages(), nullptr});
                agents_.emplace(id, station);
                created = true;
            }
        }
        if (created) {
            try {
                scheduler_.registration(station);
            } catch (...) {
                // A station without a pool task would only collect messages: it leaves the
                // registry, and the next message of the station tries again.
                qx::lock_guard lock(agents_lock_);
                auto it = agents_.find(id);
                if (it != agents_.end() && it->second == station) agents_.erase(it);
                throw;
            }
            log->write("agent_dispatcher: exe_registration agent %s", lexical_cast<std::string>(id, true));
        }
        log->write("agent_dispatcher: route message id %s",
                   make_hex_string(Message->message_id.get().begin(), Message->message_id.get().end()));
        station->add_message(std::move(Message));
        return true;
    } catch (...) {
        report_current(__LINE__);
        return false;
    }
}

void agent_dispatcher::send_mail(const station_id& Id, const message_id& MessageId, socket_bytes&& Message) {
    log_server::get_client()->write("agent_dispatcher: send_mail id:%s %s",
                                    make_hex_string(MessageId.begin(), MessageId.end()), std::to_string(Message.size()));
    store_mail(*messages(), Id, MessageId, std::move(Message));
}

void agent_dispatcher::store_mail(storage_queue_impl& Store, const station_id& Id, const message_id& MessageId,
                                  socket_bytes&& Message) {
    bytes hash = crypto::get_hash(Message);
    auth_iv iv = crypto::get_iv();
    Store.push_mail(std::make_shared<message_storage>(Id, MessageId, iv, std::move(Message), hash));
}

agent_station_ptr agent_dispatcher::get_agent(const station_id& Id) const {
    qx::lock_guard lock(agents_lock_);
    auto it = agents_.find(Id);
    if (it != agents_.end()) return it->second;
    return std::make_shared<agent_station>();
}

}  // namespace qx
