// The secure channel's handshake state machine, its receive buffer and the key-age registry.
#include "libcommon/ext/socket_security.h"

#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/socket_base.h"
#include "libcommon/ext/socket_connector.h"
#include "libcommon/os/qxlssyslog.h"

namespace qx {

namespace {

[[noreturn]] void fail(int Code, int Line) {
    qxls_exception::throw_exception(e_internal, Code, true, QX_FILE, Line);
}

// Refuses a size that would be cut by the narrowing: 4294967295 passes, while 4294967296 fails
// instead of becoming 0.
std::uint32_t size32(std::size_t Size) {
    if (Size > std::numeric_limits<std::uint32_t>::max()) fail(exception_codes::undefined, __LINE__);
    return static_cast<std::uint32_t>(Size);
}

}  // namespace

// The view carries an explicit length, so zero bytes inside an id are hashed like any others.
std::size_t key_ages::hash::operator()(const bytes& b) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// A repeated agreement overwrites the earlier time, so the lifetime counts from the latest
// exchange.
void key_ages::agreed(const station_id& Id) {
    qx::lock_guard lock(lock_);
    ages_[Id] = clock::now();
}

// An id with no recorded agreement is not fresh. With a lifetime of 60 seconds a key aged 59
// passes and one aged exactly 60 does not; the expired entry is removed on the way.
bool key_ages::fresh(const station_id& Id, std::chrono::seconds Lifetime) {
    qx::lock_guard lock(lock_);
    const auto it = ages_.find(Id);
    if (it == ages_.end()) return false;
    if (clock::now() - it->second < Lifetime) return true;
    ages_.erase(it);
    return false;
}

// Two digits per byte, high half first: the byte 0x3f becomes "3f".
std::string hex_station(const bytes& Id) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(Id.size() * 2);
    for (unsigned char b : Id) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Ids of up to four bytes are shown whole. Longer ones keep four digits at each end: 01 23 45 67
// 89 becomes "0123...6789".
std::string short_station(const bytes& Id) {
    const std::string hex = hex_station(Id);
    if (hex.size() <= 8) return hex;
    return hex.substr(0, 4) + "..." + hex.substr(hex.size() - 4);
}

socket_security_async::socket_security_async(domain Domain, pool_vantora_ptr Pool, authid_callback Callback,
                                             const auth_pass& Password, channel_shared_ptr Shared)
    : socket_async(Domain, e_tcp), crypto_(crypto::build_context()), crypto_pool_(std::move(Pool)),
      callback_symmkey_(std::move(Callback)), authKeyPass_(Password), shared_(std::move(Shared)) {
    // shared_ is used without a null check later on, so a missing one is replaced here.
    if (!shared_) shared_ = std::make_shared<channel_shared>();
}

// The channel_shared made here only stands in until adopt() replaces it with the listener's; the
// crypto members are empty until then too.
socket_security_async::socket_security_async(int Fd, domain Domain)
    : socket_async(Fd, Domain, e_tcp), shared_(std::make_shared<channel_shared>()) {}

socket_security_async::~socket_security_async() = default;

// All connections of a listener end up with the same channel_shared, so a key agreed on one
// connection can be offered on the station's next one.
void socket_security_async::adopt(const socket_security_async& Listener) {
    crypto_ = Listener.crypto_;
    crypto_pool_ = Listener.crypto_pool_;
    callback_symmkey_ = Listener.callback_symmkey_;
    authKeyPass_ = Listener.authKeyPass_;
    shared_ = Listener.shared_;
}

// Runs on the listener and prepares the accepted connection. The time stored in accepted_ is the
// start from which on_read measures the handshake limit.
void socket_security_async::on_accept(const event_ptr&, socket_async_ptr Accepted) {
    auto* s = dynamic_cast<socket_security_async*>(Accepted.get());
    if (s == nullptr) fail(exception_codes::undefined, __LINE__);
    s->adopt(*this);
    if (!s->crypto_) s->crypto_ = crypto::build_context();
    s->stage_ = e_accept;
    s->accepted_ = std::chrono::steady_clock::now();
    log_server::get_client()->write("socket: id %d accept from %s", s->get_handle(), s->get_ipaddress_dest());
}

void socket_security_async::on_connect(const event_ptr&) {}

void socket_security_async::on_write(const event_ptr&, std::size_t) {}

// The descriptor is read before close() because the log line still needs it. A value of -1 means
// already closed, so a second call does nothing.
void socket_security_async::on_close(const event_ptr&) {
    const int fd = get_handle();
    if (fd == -1) return;
    close();
    log_server::get_client()->write("socket: id %d close", fd);
}

void socket_security_async::on_error(const event_ptr&, int Error) {
    log_server::get_client()->write("socket: id %d error %s(%d)", get_handle(), std::string(std::strerror(Error)), Error);
}

socket_async_ptr socket_security_async::clone(int Fd) const {
    return std::make_shared<socket_security_async>(Fd, get_domain() == AF_INET6 ? e_ipv6 : e_ipv4);
}

void socket_security_async::on_complete(station_id&) {}

// Fails rather than returning an empty key, so no caller can go on without a session key.
auth_symmkey socket_security_async::get_auth() const {
    if (authKey_.empty()) fail(exception_codes::undefined, __LINE__);
    return authKey_;
}

void socket_security_async::set_auth(auth_symmkey&& Key) {
    if (Key.empty()) fail(exception_codes::undefined_behavior, __LINE__);
    authKey_ = std::move(Key);
}

void socket_security_async::clear_auth() { authKey_.clear(); }

// Data works in both directions for e_symmkey: on_read passes it empty to fetch the stored key,
// and on_handshake_block passes the new key to have it stored.
void socket_security_async::get_symm_key(const bytes& Id, authid_type Type, bytes& Data) {
    callback_symmkey_(Id, Type, Data);
}

// Called only after a full exchange. A resumed connection does not come through here.
void socket_security_async::set_proven() {
    proven_ = true;
    set_authenticated();
}

// The unread bytes are those from head_ to the end of buffer_. When there are none, the incoming
// vector is taken over without copying.
void socket_security_async::buffer_merge(bytes&& Data) {
    if (buffer_empty()) {
        buffer_ = std::move(Data);
        head_ = 0;
        return;
    }
    // One move of what is left per read, not one per block taken.
    if (head_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    buffer_.insert(buffer_.end(), Data.begin(), Data.end());
}

// Returns null when the range has not fully arrived. Size is compared with what is left after
// Offset, so a huge value cannot overflow a sum: with 10 bytes, Offset 8 and Size 3 give 2 < 3 and
// null. The pointer holds only until the buffer is next merged or erased.
const unsigned char* socket_security_async::buffer_offset(std::size_t Offset, std::size_t Size) const {
    if (buffer_.capacity() == 0 && Size == 0) fail(exception_codes::undefined, __LINE__);
    if (Offset > buffer_size() || buffer_size() - Offset < Size) return nullptr;
    return buffer_.data() + head_ + Offset;
}

// Removing from the front only advances head_: of 100 bytes, erasing 40 and then 60 moves it to 40
// and 100, where the buffer is cleared. Removing from the middle shifts the tail. If the range is
// not there, nothing changes and the result is false.
bool socket_security_async::buffer_erase(std::size_t Offset, std::size_t Size) {
    if (Offset >= buffer_size() || buffer_size() - Offset < Size) return false;
    if (Offset == 0) {
        head_ += Size;
        if (head_ == buffer_.size()) {
            buffer_.clear();
            head_ = 0;
        }
        return true;
    }
    const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(head_ + Offset);
    buffer_.erase(from, from + static_cast<std::ptrdiff_t>(Size));
    return true;
}

bool socket_security_async::buffer_erase() {
    const bool was_empty = buffer_empty();
    // The swap gives the memory back, which clear() would not do.
    bytes().swap(buffer_);
    head_ = 0;
    return was_empty;
}

// The payload follows its header as a separate write, so nothing may be written between the two.
// Its size is recorded before the move empties it.
void socket_security_async::write_command(handshake_stage Stage, bytes Payload) {
    bytes block = data_build<handshake_command>::build();
    data_view<handshake_command> view(block);
    view->Size = Payload.size();
    view->Stage = static_cast<std::uint8_t>(Stage);
    write(std::move(block));
    if (!Payload.empty()) write(std::move(Payload));
}

void socket_security_async::bad_block(int Line) {
    // The dump is capped: a peer decides how much it sends.
    log_server::get_client()->write(socket_utils::dump_prefix(buffer_.data() + head_, buffer_size()),
                                    "socket: id %d buffer (%s:%d)", get_handle(),
                                    QX_FILE, Line);
    fail(exception_codes::undefined_behavior, Line);
}

// Loops through the stages so that blocks arriving together are handled in one call. It returns
// when a block is incomplete or the handshake is done, and bytes behind the last block stay in the
// buffer for the derived class.
void socket_security_async::on_read(const event_ptr&, bytes&& Data) {
    buffer_merge(std::move(Data));
    // Measured from the accept, not from the previous read, so a peer sending a few bytes at a
    // time gains no extra time.
    if ((stage_ == e_accept || stage_ == e_handshake) &&
        std::chrono::steady_clock::now() - accepted_ > limits().handshake_time)
        fail(exception_codes::undefined, __LINE__);
    for (;;) {
        switch (stage_) {
            case e_none:
                return;
            case e_accept: {
                const unsigned char* start = buffer_offset(0, sizeof(connect_header));
                if (start == nullptr) return;
                data_view<const connect_header> header(start, sizeof(connect_header));
                // The header is a view into the buffer, so the id is copied out before the block
                // is erased.
                idStation_.assign(header->IDStation, header->IDStation + sizeof(connect_header::IDStation));
                buffer_erase(0, sizeof(connect_header));
                log_server::get_client()->write("socket: id %d station id %s", get_handle(), short_station(idStation_));
                bytes key;
                get_symm_key(idStation_, e_symmkey, key);
                bytes confirm = data_build<connect_confirm>::build();
                data_view<connect_confirm>(confirm)->Keepalive = get_keepalivetimeout();
                write(std::move(confirm));
                // A key this process did not agree, or one past its lifetime, is not offered.
                if (!key.empty() && shared_->ages->fresh(idStation_, limits().key_lifetime)) {
                    handshake_stage_ = stage_finally;
                    set_auth(std::move(key));
                } else {
                    handshake_stage_ = stage_begin;
                }
                stage_ = e_handshake;
                write_command(handshake_stage_);
                break;
            }
            case e_handshake:
                if (!on_handshake_block()) return;
                break;
            case e_complete: {
                // Sent before on_complete(), so the peer sees the end of the handshake ahead of
                // anything a derived class writes there.
                write_command(stage_complete);
                log_server::get_client()->write("socket: id %d complete", get_handle());
                on_complete(idStation_);
                return;
            }
        }
    }
}

// One handshake block; false when more bytes are needed.
bool socket_security_async::on_handshake_block() {
    const unsigned char* start = buffer_offset(0, sizeof(handshake_command));
    if (start == nullptr) return false;
    data_view<const handshake_command> block(start, sizeof(handshake_command));
    if (!block.is()) bad_block(__LINE__);
    const std::uint64_t size = block->Size;
    const int stage = block->Stage;
    switch (stage) {
        case stage_finally:
            // Only the key this side offered may be taken, and only before any exchange began.
            if (handshake_stage_ != stage_finally || authKey_.empty() || peer_begun_ || dhellman_ || size != 0)
                fail(exception_codes::undefined, __LINE__);
            buffer_erase(0, sizeof(handshake_command));
            // set_proven() is not called on this path: the peer has only accepted the offer and
            // has not yet shown that it holds the key.
            resumed_ = true;
            stage_ = e_complete;
            return true;
        case stage_begin:
            // An exchange can begin only once. Dropping the offered key here means a later
            // stage_finally is refused.
            if (peer_begun_ || dhellman_ || size != 0) fail(exception_codes::undefined, __LINE__);
            buffer_erase(0, sizeof(handshake_command));
            peer_begun_ = true;
            handshake_stage_ = stage_begin;
            clear_auth();
            write_command(stage_begin);
            return true;  // key material pipelined behind it is handled in this read
        case stage_keymaterial:
        case stage_complete: {
            // The size limits are applied before waiting for the payload. The first message of an
            // exchange also has a minimum, so a short one fails before any Diffie-Hellman instance
            // is taken from the pool.
            if (size == 0 || size > max_handshake_payload) fail(exception_codes::undefined, __LINE__);
            if (!dhellman_ && size < vantora_first_message) fail(exception_codes::undefined, __LINE__);
            if (!holds_payload(buffer_size(), sizeof(handshake_command), size)) return false;
            // The instance is taken with the first key material and kept for the rest of the
            // exchange. That message may come without a stage_begin before it, which is why the
            // offered key is dropped here as well.
            if (!dhellman_) {
                bytes kparam;
                get_symm_key(idStation_, e_kparam, kparam);
                if (kparam.empty()) fail(exception_codes::undefined, __LINE__);
                if (!crypto_pool_) fail(exception_codes::undefined, __LINE__);
                pool_vantora::algorithm_ptr dh = crypto_pool_->get_diffyhellman();
                if (!dh) fail(exception_codes::undefined, __LINE__);
                std::int32_t error = 0;
                {
                    // The extra scope holds the plug-in lock for this one call only, so it is free
                    // again before the handshake step below.
                    auto lock = crypto::lock_operations();
                    dh->DiffieHellman_setAdditionalPrivateParams(dh->diffHellInst, kparam.data(), size32(kparam.size()), &error);
                }
                if (error != 0)
                    qxls_exception::throw_exception(e_internal, exception_codes::cryptoplugin_error, true, QX_FILE, __LINE__,
                                                    error);
                // Stored only once the plug-in has accepted the station's key parameter, so a
                // non-null dhellman_ is always a prepared one.
                dhellman_ = std::move(dh);
                // The offered key is no longer on the table.
                handshake_stage_ = stage_begin;
                clear_auth();
            }
            const std::size_t total = sizeof(handshake_command) + static_cast<std::size_t>(size);
            const unsigned char* payload = buffer_offset(sizeof(handshake_command), total - sizeof(handshake_command));
            // A copy, because handshake() replaces its argument with the output: the peer's
            // message goes in and the reply comes out.
            bytes data(payload, payload + (total - sizeof(handshake_command)));
            const bool complete = handshake(stage_keymaterial, data);
            // A peer that marks its message as the last one must really have finished the
            // exchange; if this side still needs more, the connection fails.
            if (stage == stage_complete && !complete) fail(exception_codes::undefined_behavior, __LINE__);
            buffer_erase(0, total);
            if (complete) {
                bytes key;
                handshake(stage_finally, key);
                // The callback may change the bytes it is given, so it gets a copy and the key
                // itself goes to set_auth.
                bytes stored = key;
                get_symm_key(idStation_, e_symmkey, stored);
                set_auth(std::move(key));
                // Recorded after the key was handed over for storing: if that throws, no age is
                // noted and the key is not offered later on the strength of this exchange.
                shared_->ages->agreed(idStation_);
                set_proven();
                stage_ = e_complete;
                return true;
            }
            if (data.empty()) fail(exception_codes::undefined, __LINE__);
            write_command(stage_keymaterial, std::move(data));
            return true;
        }
        default:
            fail(exception_codes::undefined, __LINE__);
    }
}

// Passes its own code for a missing output, so the failure is raised as undefined instead of the
// default cryptoplugin_error.
bool socket_security_async::handshake(handshake_stage Stage, bytes& Data) {
    if (!dhellman_ || !crypto_) fail(exception_codes::undefined, __LINE__);
    return socket_connector::handshake(*dhellman_, crypto_, Stage, authKeyPass_, Data, exception_codes::undefined);
}

}  // namespace qx
