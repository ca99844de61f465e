// Feeds arbitrary payloads to an agent station as agents send them: the request is parsed and
// processed by the default station and by an enrolled workstation's, against a real SQLite entity
// store. Nothing may leave process(); every reply must write as JSON that reads again.
#include <sys/syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/fuzz_common.h"
#include "libcommon/core/message_factory.h"
#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/core/agent_station.h"
#include "qxlinuxserver/core/entities_db.h"
#include "support/source_path.h"

namespace {

constexpr const char* fixture =
    "DELETE FROM users; DELETE FROM aws; DELETE FROM auth;"
    "INSERT INTO auth (AuthID, AuthKKPId, AuthKKP, AuthKParam, AuthPublicKey) VALUES "
    "(1, X'A0', X'01A0', X'02A0', X'03A0'), (2, X'B1', X'01B1', X'02B1', X'03B1'), (3, X'C1', X'01C1', X'02C1', X'03C1');"
    "INSERT INTO aws (AwID, AuthID, AwName, AwLiveStatus, AwRecType, AwIP) VALUES (1, 2, 'ws1', 3, 1, '10.0.0.1');"
    "INSERT INTO users (UserID, UserName, UserLiveStatus, UserRecType, AwID, AuthID) VALUES "
    "(1, '!Agents', 3, 3, NULL, 1), (2, 'alice', 1, 1, 1, 3);";

struct harness {
    std::string dir;
    qx::entities_db_ptr entities;
    std::shared_ptr<qx::agent_station> by_default;
    std::shared_ptr<qx::agent_station> workstation;
    unsigned runs = 0;

    harness() {
        // Every refusal is an audit record: none of them reaches the host's log.
        setlogmask(LOG_MASK(LOG_EMERG));
        char pattern[] = "/tmp/qxstation-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        dir = pattern;
        entities = qx::entities_creator::create("sqlite", dir + "/entities.db");
        entities->load_ddl_file(qx::test::source_path("data/ddl/sqlite/entities.sql"));
        entities->execute(fixture);
        qx::agent_station_services services{entities, nullptr};
        by_default = std::make_shared<qx::agent_station>(qx::bytes{0xA0}, true, services);
        workstation = std::make_shared<qx::agent_station>(qx::bytes{0xB1}, false, services);
    }
    ~harness() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void check_reply(const qx::agent::message_ptr& Reply) {
    if (!Reply) std::abort();
    const qx::bytes text = qx::message_factory::serialize(Reply);
    (void)qx::message_factory::deserialize<qx::agent::message>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qx::fuzz::make_glib_warnings_fatal();
    static harness h;
    // Enrolments that succeed add rows: start again from the fixture now and then.
    if (++h.runs % 256 == 0) h.entities->execute(fixture);
    qx::agent::message_ptr request;
    try {
        request = qx::message_factory::deserialize<qx::agent::message>(qx::bytes(data, data + size));
    } catch (const qx::qxls_exception&) {
        return 0;
    }
    check_reply(h.by_default->process(request));
    check_reply(h.workstation->process(request));
    return 0;
}
