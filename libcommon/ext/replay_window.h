// The messages a channel accepted lately, per station: a message id and the hash of its body (an
// agent's distinct answers may share an id). A replayed or resent message is recognised within
// the window (at most Count messages per station, none older than Age) and confirmed again
// without being stored twice. A message is held from its acceptance until it is confirmed
// stored or forgotten; a copy that arrives meanwhile waits for that outcome, so it is never
// confirmed on the strength of a store that then fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <unordered_map>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/ext/socket_security.h"
#include "libcommon/tools/thread_annotations.h"

namespace qx {

class replay_window {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::size_t default_count = 1024;
    static constexpr std::chrono::hours default_age{7 * 24};
    // How long a copy waits for the first one's store to settle.
    static constexpr std::chrono::seconds default_wait{30};

    enum class verdict {
        fresh,      // new: the caller stores it, then calls confirm or forget
        stored,     // accepted and stored before
        unsettled,  // the first copy's store did not settle within the wait
    };

    explicit replay_window(std::size_t Count = default_count, clock::duration Age = default_age,
                           clock::duration Wait = default_wait);

    // Dropped (when given) tells whether making room forgot a message of the station that is
    // younger than Age: from then on that message would pass as new.
    verdict accept(const station_id& Station, const message_id& Id, const bytes& Hash, bool* Dropped = nullptr);
    // The fresh message is stored.
    void confirm(const station_id& Station, const message_id& Id, const bytes& Hash);
    // Forgets a message that was accepted here but could not be stored after all.
    void forget(const station_id& Station, const message_id& Id, const bytes& Hash);

private:
    struct entry {
        message_id id;
        bytes hash;
        clock::time_point when;
        bool stored = false;
    };
    struct hash {
        std::size_t operator()(const bytes& b) const noexcept;
    };
    // True when an entry younger than Age went to keep the count.
    bool expire(std::deque<entry>& Entries, clock::time_point Now) const;

    const std::size_t count_;
    const clock::duration age_;
    const clock::duration wait_;
    qx::mutex lock_;
    std::condition_variable settled_;  // a held message was confirmed or forgotten
    std::unordered_map<station_id, std::deque<entry>, hash> seen_ QX_GUARDED_BY(lock_);
};

}  // namespace qx
