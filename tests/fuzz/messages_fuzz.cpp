// Feeds arbitrary payloads to the message readers as the console dispatch and the agent station
// do: a console request, an agent message and a reply, then every record type out of the records
// array. Only coded exceptions and record-map type mismatches may leave a reader; whatever was
// read must write back as JSON that reads again.
#include <any>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "libcommon/core/message_header.h"
#include "libcommon/core/message_factory.h"
#include "libcommon/core/qxls_exception.h"

namespace {

template <typename R>
void read_records(const qx::field_array_object& records) {
    try {
        std::vector<std::shared_ptr<R>> out;
        records >> out;
        std::shared_ptr<R> one;
        records >> one;
        // Records read write back into a records array.
        qx::field_array_object again;
        again << out;
    } catch (const qx::qxls_exception&) {
    } catch (const std::bad_any_cast&) {
    }
}

void read_every_record(const qx::field_array_object& r) {
    read_records<qx::manager::dictionary>(r);
    read_records<qx::manager::aw>(r);
    read_records<qx::manager::aws_resources>(r);
    read_records<qx::manager::user>(r);
    read_records<qx::manager::admin>(r);
    read_records<qx::manager::auth>(r);
    read_records<qx::manager::pattern>(r);
    read_records<qx::manager::resource>(r);
    read_records<qx::manager::server_config>(r);
    read_records<qx::manager::event>(r);
    read_records<qx::manager::notify>(r);
    read_records<qx::manager::main_secret>(r);
    read_records<qx::manager::resource_journal>(r);
    read_records<qx::manager::access_list>(r);
    read_records<qx::manager::agents_config>(r);
    read_records<qx::manager::resource_key>(r);
    read_records<qx::manager::afs>(r);
    read_records<qx::agent::registration>(r);
    read_records<qx::fsagent::registration>(r);
    read_records<qx::agent::user>(r);
    read_records<qx::agent::user_resource>(r);
    read_records<qx::agent::aws_resource>(r);
    read_records<qx::fsagent::afs_resource>(r);
    read_records<qx::agent::event>(r);
    read_records<qx::agent::awdiag>(r);
    read_records<qx::agent::dynamic_resource>(r);
    read_records<qx::agent::pattern>(r);
    read_records<qx::agent::access_list>(r);
    read_records<qx::agent::resource_key>(r);
    read_records<qx::agent::agents_config>(r);
}

// The record's own writing must always be JSON that loads and reads.
template <typename M>
void write_and_reread(const std::shared_ptr<M>& message) {
    const qx::bytes out = qx::message_factory::serialize(message);
    try {
        (void)qx::message_factory::deserialize<M>(out);
    } catch (const qx::qxls_exception&) {
        // A written uuid, filter or text always reads again; a failure here is a fault.
        std::abort();
    }
}

template <typename M>
std::shared_ptr<M> read(const qx::bytes& payload) {
    try {
        return qx::message_factory::deserialize<M>(payload);
    } catch (const qx::qxls_exception&) {
        return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qx::fuzz::make_glib_warnings_fatal();
    const qx::bytes payload(data, data + size);

    if (auto request = read<qx::manager::request>(payload)) {
        read_every_record(request->data.records);
        for (const auto& [id, fields] : request->log.array)
            for (const auto& [name, value] : fields) (void)request->log.get(id, name);
        write_and_reread(request);
        auto reply = qx::smart_builder::shared(qx::manager::response().statuscode(0).reply_to(request));
        write_and_reread(reply);
    }
    if (auto message = read<qx::agent::message>(payload)) {
        read_every_record(message->data.records);
        write_and_reread(message);
    }
    if (auto reply = read<qx::manager::response>(payload)) write_and_reread(reply);
    return 0;
}
