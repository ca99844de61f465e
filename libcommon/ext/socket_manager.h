// The consoles' channel: a listener on the console port with its own socket service ("manager").
// After the handshake each command block becomes a manager_context that runs as a task on the
// server's own pool; the answers go back in the order the commands came, sent by the pool worker
// that completes one when the connection's send turn is free, else by the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "libcommon/core/app_config.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/thread_pool.h"
#include "libcommon/ext/socket_agents.h"
#include "libcommon/ext/socket_security.h"
#include "libcommon/ext/socket_server.h"
#include "libcommon/ext/transport.h"
#include "libcommon/tools/thread_annotations.h"

namespace qx {

struct manager_context;
using manager_context_ptr = std::shared_ptr<manager_context>;

// One console command; the console replaces the request fields with its encrypted answer and
// calls Complete once.
struct manager_context {
    station_id IdStation;
    socket_bytes Data;
    socket_bytes DataHash;
    std::uint64_t DataSize = 0;
    auth_iv IV;
    auth_symmkey Key;
    auth_pass KeyPass;  // left empty: the console uses its own password
    std::string Address;  // the console's address, for the audit records of its commands
    bool Resumed = false;  // the connection took the offered key instead of an exchange
    // Set while a resumed connection has proven nothing: called once a frame decrypted, verified
    // and was no replay.
    std::function<void()> Verified;
    std::function<void(const manager_context_ptr&)> Complete;
};

using manager_callback = std::function<void(const manager_context_ptr&)>;

class socket_async_manager : public transport {
public:
    class socket_async_impl;

    socket_async_manager();
    ~socket_async_manager() override;
    socket_async_manager(const socket_async_manager&) = delete;
    socket_async_manager& operator=(const socket_async_manager&) = delete;

    void init(const app_config_unit& Unit, pool_vantora_ptr Pool, manager_callback Handler, authid_callback Keys,
              const auth_pass& Password);
    void close() override;
    transport_type get_type() const override { return e_socket_manager; }
    int local_port() const;

private:
    thread_pool_ptr pool_;
    manager_callback callback_manager_;
    authid_callback callback_symmkey_;
    app_config_unit unit_;
    socket_service service_;
    socket_async_ptr listener_;
};

class socket_async_manager::socket_async_impl : public socket_security_async {
public:
    socket_async_impl(domain Domain, pool_vantora_ptr Pool, authid_callback Keys, const auth_pass& Password,
                      channel_shared_ptr Shared, thread_pool_ptr Threads, manager_callback Handler,
                      socket_service* Service = nullptr);
    socket_async_impl(int Fd, domain Domain);

    void on_accept(const event_ptr& Cancel, socket_async_ptr Accepted) override;
    void on_read(const event_ptr& Cancel, bytes&& Data) override;
    void on_write(const event_ptr& Cancel, std::size_t Count) override;
    socket_async_ptr clone(int Fd) const override;
    // Commands in flight keep the connection out of the idle sweep.
    bool is_busy() const override { return in_flight_.load() != 0; }
    void on_complete(station_id& Id) override;
    // The answer of command Sequence, called through the context's Complete.
    void on_complete(const manager_context_ptr& Context, std::uint64_t Sequence);

private:
    int on_command() QX_REQUIRES(lock_frame_);
    int on_keepalive() QX_REQUIRES(lock_frame_);
    void frame() QX_REQUIRES(lock_frame_);
    void resume();
    // The command ran without an answer: the console would wait for ever, so the connection ends.
    void abandon();
    void run(const manager_context_ptr& Context, std::uint64_t Sequence, const std::shared_ptr<std::atomic<bool>>& Done);
    // The success audit record: at the handshake for a fresh exchange, at the first verified
    // frame for a resumed connection.
    void audit_success();
    void on_verified();

    thread_pool_ptr pool_;
    manager_callback callback_manager_;
    socket_service* service_ = nullptr;  // the manager's, which stops the pool before it goes

    qx::mutex lock_frame_;  // taken before lock_answers_
    bool paused_ QX_GUARDED_BY(lock_frame_) = false;
    std::uint64_t next_command_ QX_GUARDED_BY(lock_frame_) = 0;

    qx::mutex lock_answers_;
    std::map<std::uint64_t, std::pair<bytes, bytes>> answers_ QX_GUARDED_BY(lock_answers_);
    std::uint64_t next_answer_ QX_GUARDED_BY(lock_answers_) = 0;
    bool failed_ QX_GUARDED_BY(lock_answers_) = false;

    std::atomic<std::size_t> in_flight_{0};
    std::atomic<std::size_t> output_{0};
    std::atomic<bool> verified_{false};  // a resumed connection's first frame verified
};

}  // namespace qx
