// The server end of the secure channel: a socket_async that reads the peer's connect_header,
// resumes with the session key the application holds for the peer or runs the plug-in's key
// exchange with a prepared instance, has the application store the new key, and then leaves the
// data phase to its subclass. It owns the receive buffer that both phases frame from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/key_source.h"
#include "libcommon/ext/pool_vantora.h"
#include "libcommon/ext/socket_base.h"
#include "libcommon/ext/socket_async.h"
#include "libcommon/tools/thread_annotations.h"

namespace qx {

// The plug-in's first exchange message is 168 bytes; a first key-exchange block carrying less is
// refused before any plug-in call (a one-byte payload would make the responder an initiator).
inline constexpr std::size_t vantora_first_message = 168;

// Limits of one channel, from its configuration section (defaults below).
struct channel_limits {
    static constexpr std::uint64_t default_max_size = std::uint64_t{64} << 20;
    static constexpr std::int64_t default_key_lifetime = 86400;

    std::uint64_t max_size = default_max_size;          // largest Size of a data block
    std::size_t max_output = 16u << 20;                 // queued output bytes before input pauses
    std::chrono::seconds handshake_time{30};            // a handshake must complete within this
    std::chrono::seconds key_lifetime{default_key_lifetime};  // a stored key older than this is not offered
    std::size_t max_commands = 64;                      // console commands in flight per connection
    std::size_t max_offered = 64;                       // mail ids one agent connection remembers
};

// When each station's session key was agreed by this process. A key the process did not agree
// (one stored before a restart) has no age here and is never offered.
class key_ages {
public:
    using clock = std::chrono::steady_clock;

    void agreed(const station_id& Id);
    bool fresh(const station_id& Id, std::chrono::seconds Lifetime);

private:
    struct hash {
        std::size_t operator()(const bytes& b) const noexcept;
    };
    qx::mutex lock_;
    std::unordered_map<station_id, clock::time_point, hash> ages_ QX_GUARDED_BY(lock_);
};
using key_ages_ptr = std::shared_ptr<key_ages>;

// What a listener hands to every connection it accepts.
struct channel_shared {
    channel_limits limits;
    key_ages_ptr ages = std::make_shared<key_ages>();
};
using channel_shared_ptr = std::shared_ptr<channel_shared>;

// A station id in the short form of the logs: the first and last four hex digits.
std::string short_station(const bytes& Id);
// Full lower-case hexadecimal.
std::string hex_station(const bytes& Id);

class socket_security_async : public socket_async, public std::enable_shared_from_this<socket_security_async> {
public:
    enum state : int { e_none = 0, e_accept = 1, e_handshake = 2, e_complete = 3 };

    // The listening form.
    socket_security_async(domain Domain, pool_vantora_ptr Pool, authid_callback Callback, const auth_pass& Password,
                          channel_shared_ptr Shared = std::make_shared<channel_shared>());
    // An accepted descriptor; on_accept supplies pool, callback, password and limits.
    socket_security_async(int Fd, domain Domain);
    ~socket_security_async() override;

    void on_accept(const event_ptr& Cancel, socket_async_ptr Accepted) override;
    void on_connect(const event_ptr& Cancel) override;
    void on_read(const event_ptr& Cancel, bytes&& Data) override;
    void on_write(const event_ptr& Cancel, std::size_t Count) override;
    void on_close(const event_ptr& Cancel) override;
    void on_error(const event_ptr& Cancel, int Error) override;
    socket_async_ptr clone(int Fd) const override;
    // Once, when the handshake completes.
    virtual void on_complete(station_id& Id);

    state get_state() const { return stage_; }
    station_id get_idstation() const { return idStation_; }
    auth_symmkey get_auth() const;
    void set_auth(auth_symmkey&& Key);
    void clear_auth();
    void get_symm_key(const bytes& Id, authid_type Type, bytes& Data);
    // Completed by taking the offered key (no exchange on this connection).
    bool is_resumed() const { return resumed_; }
    // A fresh exchange, or a resumed connection whose first message verified.
    bool is_proven() const { return proven_; }

protected:
    void buffer_merge(bytes&& Data);
    const unsigned char* buffer_offset(std::size_t Offset, std::size_t Size) const;
    bool buffer_erase(std::size_t Offset, std::size_t Size);
    bool buffer_erase();
    bool buffer_empty() const { return buffer_.size() == head_; }
    std::size_t buffer_size() const { return buffer_.size() - head_; }
    // One plug-in step under the plug-in lock; Data takes the plug-in's output.
    bool handshake(handshake_stage Stage, bytes& Data);
    void set_proven();
    const channel_limits& limits() const { return shared_->limits; }
    const channel_shared_ptr& shared() const { return shared_; }
    // Copies the listener's handshake parts into an accepted connection.
    void adopt(const socket_security_async& Listener);

private:
    void write_command(handshake_stage Stage, bytes Payload = {});
    bool on_handshake_block();
    [[noreturn]] void bad_block(int Line);

    state stage_ = e_none;
    handshake_stage handshake_stage_ = stage_begin;
    // Bytes received and not yet handled: those of buffer_ from head_ on. Taking a block from the
    // front moves head_, so a read of many small blocks costs no copy per block; the bytes before
    // head_ are dropped at the next merge.
    bytes buffer_;
    std::size_t head_ = 0;
    station_id idStation_;
    basecrypt_ptr crypto_;
    pool_vantora::algorithm_ptr dhellman_;
    pool_vantora_ptr crypto_pool_;
    authid_callback callback_symmkey_;
    auth_symmkey authKey_;
    auth_pass authKeyPass_;
    channel_shared_ptr shared_;
    std::chrono::steady_clock::time_point accepted_{};
    bool peer_begun_ = false;  // the peer asked for a fresh exchange once
    bool resumed_ = false;
    bool proven_ = false;
};

}  // namespace qx
