// The key source of the secure channel: the application's callback that supplies a station's
// session key and key parameter and stores a newly agreed session key.
#pragma once

#include <cstddef>
#include <functional>

#include "libcommon/core/qxbasetypes.h"

namespace qx {

enum authid_type : int { e_symmkey = 0, e_kparam = 1 };

// (station id, kind of key, data): empty data on e_symmkey asks to read, non-empty to store.
using authid_callback = std::function<void(const bytes&, authid_type, bytes&)>;

// Upper bound of one handshake payload; the plug-in's messages are a few hundred bytes.
inline constexpr std::size_t max_handshake_payload = 4096;

}  // namespace qx
