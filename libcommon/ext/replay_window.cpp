// The per-station window of accepted messages.
#include "libcommon/ext/replay_window.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace qx {

replay_window::replay_window(std::size_t Count, clock::duration Age) : count_(Count == 0 ? 1 : Count), age_(Age) {}

std::size_t replay_window::hash::operator()(const bytes& b) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void replay_window::expire(std::deque<entry>& Entries, clock::time_point Now) const {
    while (!Entries.empty() && (Entries.size() > count_ || Now - Entries.front().when > age_)) Entries.pop_front();
}

bool replay_window::accept(const station_id& Station, const message_id& Id, const bytes& Hash) {
    const auto now = clock::now();
    qx::lock_guard lock(lock_);
    auto& entries = seen_[Station];
    expire(entries, now);
    const bool seen = std::any_of(entries.begin(), entries.end(), [&](const entry& e) { return e.id == Id && e.hash == Hash; });
    if (seen) return false;
    entries.push_back(entry{Id, Hash, now});
    expire(entries, now);
    return true;
}

void replay_window::forget(const station_id& Station, const message_id& Id, const bytes& Hash) {
    qx::lock_guard lock(lock_);
    const auto it = seen_.find(Station);
    if (it == seen_.end()) return;
    auto& entries = it->second;
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const entry& e) { return e.id == Id && e.hash == Hash; }),
                  entries.end());
}

}  // namespace qx
