// Feeds arbitrary text to every reader of the JSON archive, as a console request or agent message
// would reach it: the records array, the numbered log, the filter, record maps and scalars.
// Anything but a coded exception (a crash, a GLib critical, a leak) is a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.h"
#include "libcommon/core/json_serializer.h"
#include "libcommon/core/qxls_exception.h"

namespace {

struct sample_part {
    qx::property<long> status;
    qx::property<long long> id;
    qx::property<bool> flag;
    qx::property<std::string> name;
    qx::property<qx::uuid> ident;
    qx::property<qx::bytes> key;
    qx::property<qx::any_list> ids;
    qx::property<int> small;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("status", status);
        ar.value("id", id);
        ar.value("flag", flag);
        ar.value("name", name);
        ar.value("ident", ident);
        ar.value("key", key);
        ar.value("ids", ids);
        ar.value("small", small);
    }
};

void read_all(qx::json_archive& ar) {
    sample_part part;
    try {
        part.serialize(ar);
    } catch (const qx::qxls_exception&) {
    }
    if (ar.begin_read_object("data")) {
        try {
            part.serialize(ar);
        } catch (const qx::qxls_exception&) {
        }
        qx::records_array records;
        ar.value("data", records);
        try {
            qx::datafilter filter;
            ar.value("filter", filter);
        } catch (const qx::qxls_exception&) {
        }
    }
    ar.end_read_object();
    if (ar.begin_read_object("log")) {
        qx::numbered_log log;
        ar.array(log);
    }
    ar.end_read_object();
    qx::records_array records;
    ar.value("data", records);
    qx::record_map map;
    ar.out_value("", map);
    ar.read_object();
    const int n = ar.count();
    for (int i = 0; i < n && i < 64; ++i) {
        if (ar.begin_read(i)) {
            try {
                ar.read_token();
            } catch (const qx::qxls_exception&) {
            }
        }
        ar.end_read();
    }
    // The document read must still generate.
    (void)ar.get_bytes(false);

    // Whatever was read writes back out.
    qx::json_archive out;
    out.begin();
    part.serialize(out);
    out.value("data", records);
    out.end();
    (void)out.get_data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qx::fuzz::make_glib_warnings_fatal();
    qx::json_serializer s;
    try {
        s.load(reinterpret_cast<const char*>(data), size);
    } catch (const qx::qxls_exception&) {
        return 0;
    }
    s.archive_.inout_ = false;
    read_all(s.archive_);
    return 0;
}
