// The agents' channel: a listener on the agents' port with its own socket service ("agent"). Each
// connection runs the secure-channel handshake and then frames the agent's blocks: messages are
// handed to the agent callback and confirmed, mail requests and mail confirmations go to the mail
// callback, keep-alive blocks only refresh the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>

#include "libcommon/core/app_config.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/thread_pool.h"
#include "libcommon/ext/socket_security.h"
#include "libcommon/ext/socket_server.h"
#include "libcommon/ext/transport.h"
#include "libcommon/tools/thread_annotations.h"

namespace qx {

using agent_context_ptr = std::shared_ptr<agent_context>;
// Returning means the message was stored (or, with Duplicate set, had been stored before);
// throwing means it was not.
using agent_callback = std::function<void(const agent_context_ptr&)>;
// e_qmail_get: non-zero when the context now holds the station's next mail. e_qmail_remove:
// remove the named mail; the result is not used.
using mail_callback = std::function<int(action_mail, const agent_context_ptr&)>;

// The socket settings both servers read from their section, checked.
struct channel_settings {
    int pool_thread = 0;
    int port = 0;
    std::string interface;
    int backlog = 0;
    bool ipv6 = false;
    int linger = 0;
    int rwbuffer = 0;
    int ctimeout = 0;
    channel_limits limits;

    // Reads the eight socket keys and the optional "maxsize" and "keylifetime" of the section
    // named Section (a missing key or a value of another kind fails naming both); refuses values
    // that cannot work.
    static channel_settings read(const app_config_unit& Unit, std::string_view Section);
};

class socket_async_agents : public transport {
public:
    class socket_async_impl;

    socket_async_agents();
    ~socket_async_agents() override;
    socket_async_agents(const socket_async_agents&) = delete;
    socket_async_agents& operator=(const socket_async_agents&) = delete;

    void init(const app_config_unit& Unit, pool_vantora_ptr Pool, agent_callback Agent, mail_callback Mail,
              authid_callback Keys, const auth_pass& Password);
    void close() override;
    transport_type get_type() const override { return e_socket_agent; }
    // The listener's port (useful with port 0); 0 before init.
    int local_port() const;

private:
    thread_pool_ptr pool_;
    agent_callback callback_agent_;
    mail_callback callback_mail_;
    authid_callback callback_symmkey_;
    socket_service service_;
    socket_async_ptr listener_;
};

class socket_async_agents::socket_async_impl : public socket_security_async {
public:
    // The listening form.
    socket_async_impl(domain Domain, pool_vantora_ptr Pool, authid_callback Keys, const auth_pass& Password,
                      channel_shared_ptr Shared, thread_pool_ptr Threads, agent_callback Agent, mail_callback Mail);
    socket_async_impl(int Fd, domain Domain);

    void on_accept(const event_ptr& Cancel, socket_async_ptr Accepted) override;
    void on_read(const event_ptr& Cancel, bytes&& Data) override;
    void on_write(const event_ptr& Cancel, std::size_t Count) override;
    socket_async_ptr clone(int Fd) const override;
    void on_complete(station_id& Id) override;

private:
    // 0: the block was consumed; 1: stop framing (incomplete, paused or closing).
    int on_send_message() QX_REQUIRES(lock_frame_);
    int on_confirm_message() QX_REQUIRES(lock_frame_);
    int on_request_message() QX_REQUIRES(lock_frame_);
    int on_keepalive() QX_REQUIRES(lock_frame_);
    void frame() QX_REQUIRES(lock_frame_);
    void queue(bytes&& Chunk);
    void audit_success();

    thread_pool_ptr pool_;
    agent_callback callback_agent_;
    mail_callback callback_mail_;
    // Framing runs on the input turn, and again on the send turn when paused output drains.
    qx::mutex lock_frame_;
    bool paused_ QX_GUARDED_BY(lock_frame_) = false;
    bool closing_ QX_GUARDED_BY(lock_frame_) = false;  // nothing is framed after a Preserved 0
    std::deque<message_id> offered_ QX_GUARDED_BY(lock_frame_);  // mail ids sent on this connection
    std::atomic<std::size_t> output_{0};  // bytes queued and not yet sent
};

}  // namespace qx
