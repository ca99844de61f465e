// The session-key cache: a fixed array of slots, least recently used evicted, each key wiped and
// its cipher context freed when its slot is given up.
#include "orvcrypto/session_keys.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include <nettle/hmac.h>

#include "orvcrypto/formats.h"

namespace orv {

namespace {

class session_cache {
public:
    static session_cache& instance() {
        static session_cache* c = new session_cache;  // never destroyed: used until the process ends
        return *c;
    }

    cache_tag tag(cipher_mode mode, byte_span blob, byte_span password) const {
        hmac_streebog256_ctx ctx = keyed_;
        const std::uint8_t head[2] = {static_cast<std::uint8_t>(mode == cipher_mode::ecb ? 0 : 1),
                                      static_cast<std::uint8_t>(blob.size())};
        hmac_streebog256_update(&ctx, sizeof head, head);
        hmac_streebog256_update(&ctx, blob.size(), blob.data());
        hmac_streebog256_update(&ctx, password.size(), password.data());
        cache_tag t;
        hmac_streebog256_digest(&ctx, t.size(), t.data());
        wipe(&ctx, sizeof ctx);
        return t;
    }

    // Copies the cached key and cipher; false when the tag is not cached.
    bool find(const cache_tag& t, secure_bytes& key, keyed_cipher& cipher) {
        std::lock_guard lock(mutex_);
        auto it = index_.find(t);
        if (it == index_.end()) return false;
        slot& s = slots_[*it->second];
        keyed_cipher copy;
        if (copy.copy_from(s.cipher) != 0) return false;
        secure_bytes k(byte_span(s.key.data(), s.key.size()));
        order_.splice(order_.begin(), order_, it->second);
        key = std::move(k);
        cipher = std::move(copy);
        hits_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    void insert(const cache_tag& t, byte_span key, const keyed_cipher& cipher) {
        if (key.size() != session_key_size) return;
        keyed_cipher copy;
        if (copy.copy_from(cipher) != 0) return;  // not cached; the caller has its own
        std::lock_guard lock(mutex_);
        if (auto it = index_.find(t); it != index_.end()) release(it);
        if (free_.empty()) release(index_.find(slots_[order_.back()].tag));
        const std::size_t i = free_.back();
        free_.pop_back();
        slot& s = slots_[i];
        s.tag = t;
        std::memcpy(s.key.data(), key.data(), key.size());
        s.cipher = std::move(copy);
        order_.push_front(i);
        index_[t] = order_.begin();
    }

    void clear() noexcept {
        std::lock_guard lock(mutex_);
        while (!index_.empty()) release(index_.begin());
    }

    std::uint64_t hits() const noexcept { return hits_.load(); }

    bool holds(byte_span key) noexcept {
        std::lock_guard lock(mutex_);
        for (const slot& s : slots_)
            if (key.size() == s.key.size() && std::memcmp(s.key.data(), key.data(), key.size()) == 0) return true;
        return false;
    }

private:
    struct slot {
        cache_tag tag{};
        std::array<std::uint8_t, session_key_size> key{};
        keyed_cipher cipher;
    };
    using index_map = std::unordered_map<cache_tag, std::list<std::size_t>::iterator, tag_hash>;

    session_cache() {
        secure_bytes secret(32);
        if (random_bytes(secret.data(), secret.size()) != 0) std::abort();
        hmac_streebog256_set_key(&keyed_, secret.size(), secret.data());
        free_.reserve(session_cache_capacity);
        for (std::size_t i = session_cache_capacity; i > 0; --i) free_.push_back(i - 1);
        index_.reserve(session_cache_capacity);
    }

    // Wipes the slot behind it and gives it back; with mutex_ held.
    void release(index_map::iterator it) noexcept {
        const std::size_t i = *it->second;
        slot& s = slots_[i];
        wipe(s.key.data(), s.key.size());
        wipe(s.tag.data(), s.tag.size());
        s.cipher.clear();
        order_.erase(it->second);
        index_.erase(it);
        free_.push_back(i);
    }

    hmac_streebog256_ctx keyed_;  // constant after construction: the HMAC keyed with the secret
    std::mutex mutex_;
    std::array<slot, session_cache_capacity> slots_;  // guarded by mutex_
    std::list<std::size_t> order_;                    // guarded by mutex_; slot numbers, most recent first
    index_map index_;                                 // guarded by mutex_
    std::vector<std::size_t> free_;                   // guarded by mutex_; free slot numbers
    std::atomic<std::uint64_t> hits_{0};
};

}  // namespace

int session_key_open(byte_span blob, byte_span password, cipher_mode mode, secure_bytes& key, keyed_cipher& cipher) {
    try {
        auto& cache = session_cache::instance();
        // Only a blob of the right size can open: anything else goes straight to the checks.
        const bool cacheable = blob.size() == key_blob_size;
        cache_tag t{};
        if (cacheable) {
            t = cache.tag(mode, blob, password);
            if (cache.find(t, key, cipher)) return 0;
        }
        secure_bytes k;
        if (int rc = key_blob_open(blob, password, k); rc != 0) return rc;
        keyed_cipher c;
        if (int rc = c.set(mode, k); rc != 0) return rc;
        if (cacheable) cache.insert(t, k, c);
        key = std::move(k);
        cipher = std::move(c);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

void session_cache_clear() noexcept { session_cache::instance().clear(); }
std::uint64_t session_cache_hits() noexcept { return session_cache::instance().hits(); }
bool session_cache_holds(byte_span key) noexcept { return session_cache::instance().holds(key); }

}  // namespace orv
