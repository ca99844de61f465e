// The per-station window of accepted messages.
#include "libcommon/ext/replay_window.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace qx {

replay_window::replay_window(std::size_t Count, clock::duration Age, clock::duration Wait)
    : count_(Count == 0 ? 1 : Count), age_(Age), wait_(Wait) {}

std::size_t replay_window::hash::operator()(const bytes& b) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

bool replay_window::expire(std::deque<entry>& Entries, clock::time_point Now) const {
    // A message still being stored stays: its copies wait on it.
    bool dropped = false;
    while (!Entries.empty() && Entries.front().stored && (Entries.size() > count_ || Now - Entries.front().when > age_)) {
        if (Now - Entries.front().when <= age_) dropped = true;
        Entries.pop_front();
    }
    return dropped;
}

replay_window::verdict replay_window::accept(const station_id& Station, const message_id& Id, const bytes& Hash,
                                             bool* Dropped) {
    const auto deadline = clock::now() + wait_;
    qx::unique_lock lock(lock_);
    for (;;) {
        const auto now = clock::now();
        auto& entries = seen_[Station];
        expire(entries, now);
        const auto it =
            std::find_if(entries.begin(), entries.end(), [&](const entry& e) { return e.id == Id && e.hash == Hash; });
        if (it == entries.end()) {
            entries.push_back(entry{Id, Hash, now});
            if (expire(entries, now) && Dropped != nullptr) *Dropped = true;
            return verdict::fresh;
        }
        if (it->stored) return verdict::stored;
        if (now >= deadline) return verdict::unsettled;
        settled_.wait_until(lock.native(), deadline);
    }
}

void replay_window::confirm(const station_id& Station, const message_id& Id, const bytes& Hash) {
    {
        qx::lock_guard lock(lock_);
        const auto it = seen_.find(Station);
        if (it == seen_.end()) return;
        for (entry& e : it->second)
            if (e.id == Id && e.hash == Hash) e.stored = true;
    }
    settled_.notify_all();
}

void replay_window::forget(const station_id& Station, const message_id& Id, const bytes& Hash) {
    {
        qx::lock_guard lock(lock_);
        const auto it = seen_.find(Station);
        if (it == seen_.end()) return;
        auto& entries = it->second;
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const entry& e) { return e.id == Id && e.hash == Hash; }),
                      entries.end());
    }
    settled_.notify_all();
}

}  // namespace qx
