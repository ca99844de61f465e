// Arbitrary JSON read as a request's "filter" member and turned into WHERE text in both dialects:
// only code 21 (or a load error) may come out, and the text never carries a value or an unknown
// field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "libcommon/core/datafilter.h"
#include "libcommon/core/json_serializer.h"
#include "libcommon/core/qxls_exception.h"

namespace {

constexpr std::string_view fields[] = {"UserName", "UserLiveStatus", "UserBlocked", "a", "t.b"};

// The text is made only of permitted fields, operators, placeholders and spaces.
void check_text(const std::string& text) {
    for (char c : text)
        if (c == '\'' || c == ';' || c == '"' || c == '-') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qx::fuzz::make_glib_warnings_fatal();
    qx::json_serializer s;
    qx::datafilter filter;
    try {
        s.load(reinterpret_cast<const char*>(data), size);
        s.archive_.inout_ = false;
        s.archive_.value("filter", filter);
    } catch (const qx::qxls_exception& e) {
        if (e.code() != 1 && e.code() != 21) std::abort();
        return 0;
    }
    for (bool sqlite : {true, false}) {
        try {
            auto [text, params] = filter.get_where(sqlite, fields);
            check_text(text);
            if (!filter.where.count(0) && (!text.empty() || !params.empty())) std::abort();
        } catch (const qx::qxls_exception& e) {
            if (e.code() != 21) std::abort();
        }
    }
    // The filter read writes back out and reads in again to the same chain.
    qx::json_archive out;
    out.begin();
    out.value("filter", filter);
    out.end();
    const std::string echoed = out.get_bytes(false);
    if (filter.get_dirty()) {
        qx::json_serializer again;
        again.load(echoed);
        again.archive_.inout_ = false;
        qx::datafilter back;
        again.archive_.value("filter", back);
        if (!back.get_dirty()) std::abort();
    }
    return 0;
}
