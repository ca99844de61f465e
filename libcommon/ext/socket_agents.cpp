// The agents server: settings, start and stop, and the framing of an agent connection's blocks.
#include "libcommon/ext/socket_agents.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/replay_window.h"
#include "libcommon/ext/socket_base.h"
#include "libcommon/os/qxlssyslog.h"

namespace qx {

namespace {

[[noreturn]] void fail(int Code, int Line) {
    qxls_exception::throw_exception(e_internal, Code, true, QX_FILE, Line);
}

template <typename T>
T get_or(const app_config_unit& Unit, std::string_view Section, const char* Key, T Default) {
    return Unit.count(Key) == 0 ? Default : config_value<T>(Unit, Section, Key);
}

int port_of(const socket_async_ptr& Listener) {
    if (!Listener || Listener->get_handle() < 0) return 0;
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (::getsockname(Listener->get_handle(), reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

}  // namespace

channel_settings channel_settings::read(const app_config_unit& Unit, std::string_view Section) {
    channel_settings s;
    s.pool_thread = config_value<int>(Unit, Section, "pool_thread");
    s.port = config_value<int>(Unit, Section, "port");
    s.interface = config_value<std::string>(Unit, Section, "interface");
    s.backlog = config_value<int>(Unit, Section, "backlog");
    s.ipv6 = config_value<bool>(Unit, Section, "ipv6");
    s.linger = config_value<int>(Unit, Section, "linger");
    s.rwbuffer = config_value<int>(Unit, Section, "rwbuffer");
    s.ctimeout = config_value<int>(Unit, Section, "ctimeout");
    // A period of 0 would be announced to peers and would switch the idle sweep off; a port past
    // 16 bits would bind another one.
    if (s.ctimeout < 1000 || s.ctimeout > 255999 || s.pool_thread < 1 || s.rwbuffer < 1 || s.port < 0 ||
        s.port > 65535)
        fail(exception_codes::undefined, __LINE__);
    const int max_size = get_or<int>(Unit, Section, "maxsize", static_cast<int>(channel_limits::default_max_size));
    const int lifetime = get_or<int>(Unit, Section, "keylifetime", static_cast<int>(channel_limits::default_key_lifetime));
    if (max_size < 1 || lifetime < 0) fail(exception_codes::undefined, __LINE__);
    s.limits.max_size = static_cast<std::uint64_t>(max_size);
    s.limits.key_lifetime = std::chrono::seconds(lifetime);
    // Output may hold a whole mail and its header more than once before input pauses.
    s.limits.max_output = std::max<std::size_t>(s.limits.max_output, static_cast<std::size_t>(max_size) + 4096);
    return s;
}

socket_async_agents::socket_async_agents() : pool_(std::make_shared<thread_pool>()) {}

socket_async_agents::~socket_async_agents() {
    listener_.reset();
    service_.destroy();
}

void socket_async_agents::init(const app_config_unit& Unit, pool_vantora_ptr Pool, agent_callback Agent, mail_callback Mail,
                               authid_callback Keys, const auth_pass& Password) {
    const channel_settings s = channel_settings::read(Unit, "transport.agentsocket");
    // A key resumed past the replay window's age would take a message the window has forgotten
    // as new.
    if (s.limits.key_lifetime > replay_window::default_age) fail(exception_codes::undefined, __LINE__);
    callback_agent_ = std::move(Agent);
    callback_mail_ = std::move(Mail);
    callback_symmkey_ = std::move(Keys);
    pool_->start(s.pool_thread);
    service_.init("agent", static_cast<std::size_t>(s.pool_thread), static_cast<std::uint8_t>(s.ctimeout / 1000));
    auto shared = std::make_shared<channel_shared>();
    shared->limits = s.limits;
    auto listener = std::make_shared<socket_async_impl>(s.ipv6 ? e_ipv6 : e_ipv4, std::move(Pool), callback_symmkey_, Password,
                                                        std::move(shared), pool_, callback_agent_, callback_mail_);
    listener->set_linger(s.linger);
    listener->set_soft_buffer(s.rwbuffer);
    listener->listener(s.interface, s.port, s.backlog);
    listener_ = listener;
    service_.add_socket(listener_);
}

void socket_async_agents::close() {
    // The service takes the listener out of its set before it shuts anything down.
    service_.destroy();
    pool_->close();
}

int socket_async_agents::local_port() const { return port_of(listener_); }

using agents_impl = socket_async_agents::socket_async_impl;

agents_impl::socket_async_impl(domain Domain, pool_vantora_ptr Pool, authid_callback Keys, const auth_pass& Password,
                               channel_shared_ptr Shared, thread_pool_ptr Threads, agent_callback Agent, mail_callback Mail)
    : socket_security_async(Domain, std::move(Pool), std::move(Keys), Password, std::move(Shared)), pool_(std::move(Threads)),
      callback_agent_(std::move(Agent)), callback_mail_(std::move(Mail)) {}

agents_impl::socket_async_impl(int Fd, domain Domain) : socket_security_async(Fd, Domain) {}

socket_async_ptr agents_impl::clone(int Fd) const {
    return std::make_shared<socket_async_impl>(Fd, get_domain() == AF_INET6 ? e_ipv6 : e_ipv4);
}

void agents_impl::on_accept(const event_ptr& Cancel, socket_async_ptr Accepted) {
    socket_security_async::on_accept(Cancel, Accepted);
    auto* s = dynamic_cast<socket_async_impl*>(Accepted.get());
    if (s == nullptr || s->get_state() != e_accept) return;
    s->pool_ = pool_;
    s->callback_agent_ = callback_agent_;
    s->callback_mail_ = callback_mail_;
    s->set_soft_buffer(get_soft_buffer());
}

void agents_impl::on_complete(station_id& Id) {
    socket_security_async::on_complete(Id);
    // A resumed connection proves nothing until its first message verifies.
    if (is_proven()) audit_success();
}

void agents_impl::audit_success() {
    syslog::notice() << log::attribute_value<log::attribute::result>{true} << log::action_id{log::qxauth}
                     << log::action{"Agent authentication completed"} << log::login{hex_station(get_idstation())}
                     << log::shost{get_ipaddress_dest()};
}

void agents_impl::queue(bytes&& Chunk) {
    output_ += Chunk.size();
    write(std::move(Chunk));
}

void agents_impl::on_write(const event_ptr& Cancel, std::size_t Count) {
    socket_security_async::on_write(Cancel, Count);
    const std::size_t before = output_.fetch_sub(std::min(Count, output_.load()));
    const std::size_t now = before - std::min(Count, before);
    if (now > limits().max_output / 2) return;
    qx::lock_guard lock(lock_frame_);
    if (!paused_ || closing_ || get_state() != e_complete) return;
    paused_ = false;
    frame();
}

void agents_impl::on_read(const event_ptr& Cancel, bytes&& Data) {
    qx::lock_guard lock(lock_frame_);
    // Nothing more is framed on a connection that is closing: keeping its input would only let
    // the peer grow the buffer while its unread output holds the connection open.
    if (closing_) return;
    if (get_state() == e_complete)
        buffer_merge(std::move(Data));
    else
        socket_security_async::on_read(Cancel, std::move(Data));
    if (get_state() != e_complete) return;
    // Input keeps arriving while paused; beyond one more whole block the peer is not waiting for us.
    if (paused_ && buffer_size() > limits().max_size + limits().max_output) fail(exception_codes::undefined, __LINE__);
    frame();
}

void agents_impl::frame() {
    while (!closing_ && !paused_ && buffer_size() >= 2) {
        if (output_.load() > limits().max_output) {
            paused_ = true;
            return;
        }
        const std::uint16_t mask = detail::block_mask(buffer_offset(0, 2));
        int r = 0;
        switch (mask) {
            case message_header::mask: r = on_send_message(); break;
            case message_confirm::mask: r = on_confirm_message(); break;
            case keepalive_request::mask: r = on_keepalive(); break;
            case message_request::mask: r = on_request_message(); break;
            default: fail(exception_codes::undefined, __LINE__);
        }
        if (r != 0) return;
    }
}

int agents_impl::on_send_message() {
    const unsigned char* p = buffer_offset(0, sizeof(message_header));
    if (p == nullptr) return 1;
    data_view<const message_header> header(p, sizeof(message_header));
    const std::uint64_t size = header->Size;
    if (size == 0) fail(exception_codes::undefined_behavior, __LINE__);
    // Refused before it is buffered; the plain body is never longer than its cipher text.
    if (size > limits().max_size || header->DataSize > size) fail(exception_codes::undefined, __LINE__);
    if (!holds_payload(buffer_size(), sizeof(message_header), size)) return 1;
    const auto length = static_cast<std::size_t>(size);
    const unsigned char* body = p + sizeof(message_header);
    const std::uint64_t crc = payload_crc(body, length);
    if (crc != header->Crc) fail(exception_codes::undefined_behavior, __LINE__);

    auto context = std::make_shared<agent_context>();
    context->IV.assign(header->IV, header->IV + 16);
    context->Hash.assign(header->Hash, header->Hash + 64);
    context->MessageId.assign(header->MessageId, header->MessageId + 16);
    context->Message.assign(body, body + length);
    context->MessageSize = header->DataSize;
    context->IdStation = get_idstation();
    context->Key = get_auth();
    context->Resumed = is_resumed();
    buffer_erase(0, sizeof(message_header) + length);

    std::uint8_t preserved = 1;
    try {
        if (!callback_agent_) throw std::bad_function_call();
        callback_agent_(context);
    } catch (...) {
        preserved = 0;
        report_current_exception(QX_FILE, __LINE__);
    }
    // A replay decrypts and verifies too: only a message not seen before proves the key.
    if (preserved == 1 && !context->Duplicate && !is_proven()) {
        set_proven();
        audit_success();
    }

    bytes confirm = data_build<message_confirm>::build();
    {
        data_view<message_confirm> c(confirm);
        c->Crc = crc;
        c->Preserved = preserved;
        std::memcpy(c->MessageId, context->MessageId.data(), 16);
    }
    queue(std::move(confirm));
    if (preserved == 1) return 0;
    closing_ = true;
    write_disconnect();
    return 1;
}

int agents_impl::on_request_message() {
    if (buffer_offset(0, sizeof(message_request)) == nullptr) return 1;
    buffer_erase(0, sizeof(message_request));
    auto context = std::make_shared<agent_context>();
    context->IdStation = get_idstation();
    context->Key = get_auth();
    if (!callback_mail_) throw std::bad_function_call();
    const int found = callback_mail_(e_qmail_get, context);
    if (found == 0) {
        queue(data_build<message_header>::build());
        return 0;
    }
    if (context->Message.empty() || context->Message.size() > limits().max_size) fail(exception_codes::undefined, __LINE__);
    bytes header = data_build<message_header>::build();
    {
        data_view<message_header> h(header);
        h->Size = context->Message.size();
        h->DataSize = context->MessageSize;
        h->Crc = payload_crc(context->Message.data(), context->Message.size());
        std::memcpy(h->MessageId, context->MessageId.data(), std::min<std::size_t>(16, context->MessageId.size()));
        std::memcpy(h->IV, context->IV.data(), std::min<std::size_t>(16, context->IV.size()));
        std::memcpy(h->Hash, context->Hash.data(), std::min<std::size_t>(64, context->Hash.size()));
    }
    message_id id = context->MessageId;
    id.resize(16, 0);
    if (std::find(offered_.begin(), offered_.end(), id) == offered_.end()) {
        offered_.push_back(std::move(id));
        if (offered_.size() > limits().max_offered) offered_.pop_front();
    }
    queue(std::move(header));
    queue(std::move(context->Message));
    return 0;
}

int agents_impl::on_confirm_message() {
    const unsigned char* p = buffer_offset(0, sizeof(message_confirm));
    if (p == nullptr) return 1;
    data_view<const message_confirm> block(p, sizeof(message_confirm));
    message_id id(block->MessageId, block->MessageId + 16);
    // Only a proven connection removes mail, and only a mail offered to it; anything else is
    // offered again later.
    const auto offered = std::find(offered_.begin(), offered_.end(), id);
    if (is_proven() && offered != offered_.end()) {
        auto context = std::make_shared<agent_context>();
        context->IdStation = get_idstation();
        context->MessageId = std::move(id);
        if (!callback_mail_) throw std::bad_function_call();
        callback_mail_(e_qmail_remove, context);
        offered_.erase(std::find(offered_.begin(), offered_.end(), context->MessageId));
    }
    buffer_erase(0, sizeof(message_confirm));
    return 0;
}

int agents_impl::on_keepalive() {
    if (buffer_offset(0, sizeof(keepalive_request)) == nullptr) return 1;
    buffer_erase(0, sizeof(keepalive_request));
    set_keepalive_time();
    return 0;
}

}  // namespace qx
