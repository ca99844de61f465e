// The console server: start and stop, command framing, the pool tasks and the ordered answers.
#include "libcommon/ext/socket_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/socket_base.h"
#include "libcommon/os/qxlssyslog.h"

namespace qx {

namespace {

// Answers up to this size are copied behind their header and sent as one chunk.
constexpr std::size_t single_chunk_answer = 64 * 1024;

// Callers pass their own line, so the report points at the failed check and not at this helper.
[[noreturn]] void fail(int Code, int Line) {
    qxls_exception::throw_exception(e_internal, Code, true, QX_FILE, Line);
}

// The port comes from the kernel's view of the bound socket, not from the settings. Without a
// listener, without an open descriptor or when getsockname fails, the result is 0.
int port_of(const socket_async_ptr& Listener) {
    if (!Listener || Listener->get_handle() < 0) return 0;
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (::getsockname(Listener->get_handle(), reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

}  // namespace

socket_async_manager::socket_async_manager() : pool_(std::make_shared<thread_pool>()) {}

// The service_ member itself outlives this body, so the raw pointer to it that every connection
// carries stays valid while the pool closes.
socket_async_manager::~socket_async_manager() {
    listener_.reset();
    service_.destroy();
    // Answers send through the service: no command may still run once it is gone.
    pool_->close();
}

// The pool and the service start before the listener is handed over, and add_socket comes last, so
// no connection arrives before linger, buffer size and handler are in place.
void socket_async_manager::init(const app_config_unit& Unit, pool_vantora_ptr Pool, manager_callback Handler,
                                authid_callback Keys, const auth_pass& Password) {
    const channel_settings s = channel_settings::read(Unit, "transport.managersocket");
    callback_manager_ = std::move(Handler);
    callback_symmkey_ = std::move(Keys);
    if (&unit_ != &Unit) unit_ = Unit;
    pool_->start(s.pool_thread);
    // The division drops the remainder: a ctimeout of 5500 is passed on as 5. The result has to
    // fit in eight bits.
    service_.init("manager", static_cast<std::size_t>(s.pool_thread), static_cast<std::uint8_t>(s.ctimeout / 1000));
    auto shared = std::make_shared<channel_shared>();
    shared->limits = s.limits;
    auto listener = std::make_shared<socket_async_impl>(s.ipv6 ? e_ipv6 : e_ipv4, std::move(Pool), callback_symmkey_, Password,
                                                        std::move(shared), pool_, callback_manager_, &service_);
    listener->set_linger(s.linger);
    listener->set_soft_buffer(s.rwbuffer);
    listener->listener(s.interface, s.port, s.backlog);
    listener_ = listener;
    service_.add_socket(listener_);
}

void socket_async_manager::close() {
    service_.destroy();
    pool_->close();
}

int socket_async_manager::local_port() const { return port_of(listener_); }

using manager_impl = socket_async_manager::socket_async_impl;

manager_impl::socket_async_impl(domain Domain, pool_vantora_ptr Pool, authid_callback Keys, const auth_pass& Password,
                                channel_shared_ptr Shared, thread_pool_ptr Threads, manager_callback Handler,
                                socket_service* Service)
    : socket_security_async(Domain, std::move(Pool), std::move(Keys), Password, std::move(Shared)), pool_(std::move(Threads)),
      callback_manager_(std::move(Handler)), service_(Service) {}

// Used for an accepted descriptor: pool_, callback_manager_ and service_ stay empty until the
// listener's on_accept copies them in.
manager_impl::socket_async_impl(int Fd, domain Domain) : socket_security_async(Fd, Domain) {}

// Accepted connections must be of this class: with the base's clone the cast in on_accept would
// give null and no command would ever be framed.
socket_async_ptr manager_impl::clone(int Fd) const {
    return std::make_shared<socket_async_impl>(Fd, get_domain() == AF_INET6 ? e_ipv6 : e_ipv4);
}

// Runs on the listener, with the new connection as Accepted. The base goes first because it hands
// over the key material and sets the state tested here.
void manager_impl::on_accept(const event_ptr& Cancel, socket_async_ptr Accepted) {
    socket_security_async::on_accept(Cancel, Accepted);
    auto* s = dynamic_cast<socket_async_impl*>(Accepted.get());
    if (s == nullptr || s->get_state() != e_accept) return;
    s->pool_ = pool_;
    s->callback_manager_ = callback_manager_;
    s->service_ = service_;
    s->set_soft_buffer(get_soft_buffer());
}

void manager_impl::on_complete(station_id& Id) {
    socket_security_async::on_complete(Id);
    // A resumed connection proves nothing until its first command verifies.
    if (is_proven()) audit_success();
}

void manager_impl::audit_success() {
    syslog::notice() << log::attribute_value<log::attribute::result>{true} << log::action_id{log::qxauth}
                     << log::action{"Administrator authentication completed"} << log::login{hex_station(get_idstation())}
                     << log::shost{get_ipaddress_dest()};
}

// Several commands may be queued before the first one verifies, and each then carries a Verified
// callback. The atomic exchange lets only the first of them write the audit record.
void manager_impl::on_verified() {
    if (!verified_.exchange(true)) audit_success();
}

// The frame lock covers the whole turn because resume() may be framing the same buffer from a pool
// worker. The state is tested again after the base's turn, so commands that arrive behind the last
// handshake block are framed in this same call.
void manager_impl::on_read(const event_ptr& Cancel, bytes&& Data) {
    qx::lock_guard lock(lock_frame_);
    if (get_state() == e_complete)
        buffer_merge(std::move(Data));
    else
        socket_security_async::on_read(Cancel, std::move(Data));
    if (get_state() != e_complete) return;
    // While paused nothing is taken from the buffer, so it grows with each read. With max_size
    // 1000 and max_output 4000, 5000 waiting bytes are still accepted and 5001 end the connection.
    if (paused_ && buffer_size() > limits().max_size + limits().max_output) fail(exception_codes::undefined, __LINE__);
    frame();
}

// Takes whole blocks until the input runs out or a limit pauses it. A handler returns 0 after
// removing its block, or 1 with the buffer untouched when more bytes are needed.
void manager_impl::frame() {
    while (!paused_ && buffer_size() >= 2) {
        // Tested before each block: with max_commands 8 the eighth command still starts, and the
        // next block waits until an answer has left.
        if (output_.load() > limits().max_output || in_flight_.load() >= limits().max_commands) {
            paused_ = true;
            return;
        }
        const std::uint16_t mask = detail::block_mask(buffer_offset(0, 2));
        int r = 0;
        switch (mask) {
            case command_header::mask: r = on_command(); break;
            case keepalive_request::mask: r = on_keepalive(); break;
            default: fail(exception_codes::undefined, __LINE__);
        }
        if (r != 0) return;
    }
}

// Reading stops above max_output but restarts only at half of it or less: with 4000, at 2000. The
// first test needs no lock: a worker that lowered the counters while frame() was pausing waits for
// lock_frame_ and then finds paused_ set.
void manager_impl::resume() {
    if (output_.load() > limits().max_output / 2 || in_flight_.load() >= limits().max_commands) return;
    qx::lock_guard lock(lock_frame_);
    if (!paused_) return;
    paused_ = false;
    try {
        frame();
    } catch (...) {
        // Off the input turn the service does not see this failure: reported here, then the
        // connection ends.
        report_current_exception(QX_FILE, __LINE__);
        disconnect();
    }
}

void manager_impl::on_write(const event_ptr& Cancel, std::size_t Count) {
    socket_security_async::on_write(Cancel, Count);
    // Count may include bytes that were never added to output_, such as handshake blocks, so the
    // subtraction stops at zero instead of wrapping: 100 outstanding and 150 written leave 0. The
    // loop retries because workers add to the counter at the same time.
    std::size_t current = output_.load();
    while (!output_.compare_exchange_weak(current, current - std::min(Count, current))) {
    }
    resume();
}

int manager_impl::on_keepalive() {
    if (buffer_offset(0, sizeof(keepalive_request)) == nullptr) return 1;
    buffer_erase(0, sizeof(keepalive_request));
    set_keepalive_time();
    return 0;
}

int manager_impl::on_command() {
    const unsigned char* p = buffer_offset(0, sizeof(command_header));
    if (p == nullptr) return 1;
    data_view<const command_header> header(p, sizeof(command_header));
    const std::uint64_t size = header->Size;
    if (size == 0) fail(exception_codes::undefined_behavior, __LINE__);
    // Checked before waiting for the payload, so an oversized claim fails at once instead of
    // filling the buffer first.
    if (size > limits().max_size) fail(exception_codes::undefined, __LINE__);
    if (!holds_payload(buffer_size(), sizeof(command_header), size)) return 1;
    const auto length = static_cast<std::size_t>(size);
    const unsigned char* body = p + sizeof(command_header);
    if (payload_crc(body, length) != header->Crc) fail(exception_codes::undefined_behavior, __LINE__);

    auto context = std::make_shared<manager_context>();
    context->IdStation = get_idstation();
    // p and body point into the receive buffer, so everything the command needs is copied before
    // buffer_erase below.
    context->Data.assign(body, body + length);
    context->DataHash.assign(header->Hash, header->Hash + 64);
    context->DataSize = header->DataSize;
    context->IV.assign(header->IV, header->IV + 16);
    context->Key = get_auth();
    context->Address = get_ipaddress_dest();
    // The shared pointer keeps the connection alive until the command's task and its callbacks are
    // gone.
    auto self = std::static_pointer_cast<socket_async_impl>(shared_from_this());
    context->Resumed = is_resumed();
    if (context->Resumed && !verified_.load()) context->Verified = [self] { self->on_verified(); };
    // Numbers are given out under lock_frame_, so they follow the order of arrival, which
    // on_complete restores for the answers.
    const std::uint64_t sequence = next_command_++;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The flag is set before the answer is handled, so run() can tell a handler that answered from
    // one that returned without doing so.
    context->Complete = [self, sequence, done](const manager_context_ptr& Answer) {
        done->store(true);
        self->on_complete(Answer, sequence);
    };
    buffer_erase(0, sizeof(command_header) + length);

    // Counted before the task is queued: a fast worker could otherwise finish and decrement first,
    // wrapping the counter below zero. If queuing fails, no answer will ever lower it, so the
    // catch does.
    ++in_flight_;
    set_keepalive_time();
    try {
        pool_->execute([self, context, sequence, done] { self->run(context, sequence, done); });
    } catch (...) {
        --in_flight_;
        throw;
    }
    return 0;
}

// The handler must call Complete before it returns or throws. Otherwise the connection is
// abandoned, since the gap in the sequence would hold back all later answers.
void manager_impl::run(const manager_context_ptr& Context, std::uint64_t Sequence, const std::shared_ptr<std::atomic<bool>>& Done) {
    try {
        if (!callback_manager_) throw std::bad_function_call();
        callback_manager_(Context);
    } catch (const std::exception& e) {
        log_server::get_client()->write("%s", std::string(e.what()));
    } catch (...) {
        log_server::get_client()->write("Exception:Undefined exception (%s:%d)", QX_FILE, __LINE__);
    }
    if (!Done->load()) abandon();
    (void)Sequence;
}

// Waiting answers are dropped, and failed_ makes on_complete discard those of commands still
// running. The lock is released before disconnecting.
void manager_impl::abandon() {
    {
        qx::lock_guard lock(lock_answers_);
        failed_ = true;
        answers_.clear();
    }
    disconnect();
}

// An answer that comes early waits in answers_: if command 1 completes before command 0, it is
// stored, and completing 0 sends both and moves next_answer_ to 2. Empty Data sends nothing but
// still takes its place, so the sequence moves on.
void manager_impl::on_complete(const manager_context_ptr& Context, std::uint64_t Sequence) {
    std::pair<bytes, bytes> answer;
    bool bad = !Context || Context->IV.size() != 16;
    if (!bad && !Context->Data.empty()) {
        answer.first = data_build<message_header>::build();
        data_view<message_header> h(answer.first);
        h->Size = Context->Data.size();
        h->DataSize = Context->DataSize;
        h->Crc = payload_crc(Context->Data.data(), Context->Data.size());
        std::memcpy(h->IV, Context->IV.data(), 16);
        std::memcpy(h->Hash, Context->DataHash.data(), std::min<std::size_t>(64, Context->DataHash.size()));
        // Moved last, because the size and checksum in the header are taken from Data.
        answer.second = std::move(Context->Data);
    }
    if (bad) {
        abandon();
        fail(exception_codes::undefined, __LINE__);
    }
    // The answers are sent from this thread when the send turn is free: no worker is woken for them.
    const socket_async_queue_ptr queue = get_write_queue();
    // Paired with end_direct in the guard's destructor, so the early return and exceptions release
    // the turn too. The guard outlives the block holding lock_answers_, so sending happens without
    // that lock.
    queue->begin_direct();
    struct send_after {
        socket_async_impl& self;
        const socket_async_queue_ptr& queue;
        ~send_after() {
            if (!queue->end_direct()) return;
            if (self.service_ != nullptr)
                self.service_->send_now(std::static_pointer_cast<socket_async_impl>(self.shared_from_this()));
            else
                queue->signal();
        }
    } send{*this, queue};
    {
        qx::lock_guard lock(lock_answers_);
        if (failed_) return;
        answers_.emplace(Sequence, std::move(answer));
        // Answers carry no id: they leave in the order the commands came.
        while (!answers_.empty() && answers_.begin()->first == next_answer_) {
            auto& [header, data] = answers_.begin()->second;
            if (!header.empty()) {
                // Added before write(), since on_write could otherwise subtract these bytes first,
                // stop at zero and leave them counted for good.
                output_ += header.size() + data.size();
                // A small answer leaves as one segment, so the console wakes once for it.
                if (data.size() <= single_chunk_answer) {
                    header.insert(header.end(), data.begin(), data.end());
                    write(std::move(header));
                } else {
                    write(std::move(header));
                    write(std::move(data));
                }
            }
            answers_.erase(answers_.begin());
            ++next_answer_;
            // Lowered only when the answer leaves in order, so finished answers waiting for an
            // earlier one still count towards max_commands, which bounds the map.
            --in_flight_;
        }
    }
    set_keepalive_time();
    // Called after lock_answers_ is released, because it takes lock_frame_, which comes first in
    // the lock order.
    resume();
}

}  // namespace qx
