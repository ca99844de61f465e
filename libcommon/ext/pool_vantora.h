// Diffie-Hellman instances with the server's key container already imported, prepared ahead of
// the handshakes that take them and refilled in the background on a thread pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "crypto-plugin-headers/orvwrappers.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/secure_string.h"
#include "libcommon/core/thread_pool.h"
#include "libcommon/tools/thread_annotations.h"

namespace qx {

class pool_vantora {
public:
    using algorithm_ptr = std::shared_ptr<DiffieHellman>;

    pool_vantora() = default;
    ~pool_vantora();
    pool_vantora(const pool_vantora&) = delete;
    pool_vantora& operator=(const pool_vantora&) = delete;

    // Queues the first fill (Count + 1 instances) on Pool, which must be running.
    void init(thread_pool_ptr Pool, const bytes& Kkp, const secure_string& Password, std::size_t Count);
    // A prepared instance; built on the spot when none is left. A take that leaves fewer than
    // half the target queues one refill, unless one is still queued or running.
    algorithm_ptr get_diffyhellman();
    // Waits for the refill queued last, then empties the pool for good.
    void close();
    // One instance over the shared context with the server's key container imported.
    algorithm_ptr make_algorithm();
    // Body of a refill: builds instances until the pool holds more than the target.
    void reinit_impl();

    // What the pool holds now, and how many refills it has queued (init's included).
    std::size_t size();
    std::size_t refill_count();
    // Waits at most Timeout (up to 60 s) for the refill queued last; true once it has ended.
    bool wait_refill(std::chrono::milliseconds Timeout);

private:
    void queue_refill() QX_REQUIRES(mutex_);

    mutex mutex_;
    thread_pool_ptr pool_;                    // set by init
    bytes kkp_server_;                        // set by init
    secure_string kkp_server_pass_;           // set by init
    std::deque<algorithm_ptr> algorithm_ QX_GUARDED_BY(mutex_);
    thread_pool::future initializer_ QX_GUARDED_BY(mutex_);
    std::size_t algcount_ = 0;                // set by init
    std::size_t refills_ QX_GUARDED_BY(mutex_) = 0;
    bool closed_ QX_GUARDED_BY(mutex_) = false;
};

using pool_vantora_ptr = std::shared_ptr<pool_vantora>;

}  // namespace qx
