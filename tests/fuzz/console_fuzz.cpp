// Feeds arbitrary console requests to the console's dispatch as the console port hands them over:
// sealed under an active administrator's session key with the real plug-in, then run through
// work_message with every real handler against SQLite stores. The first input byte chooses how
// the frame is spoilt (none, DataSize one above the payload, DataSize 0, a flipped bit, the
// previous frame sent again); the rest is the plain request. Every frame must be answered exactly
// once with a reply that opens under the same key, matches its hash and reads as a reply.
#include <sys/syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "libcommon/core/message_factory.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/crypto_test_util.h"
#include "qxlinuxserver/core/dynamic_field.h"
#include "qxlinuxserver/core/events.h"
#include "qxlinuxserver/core/manager_console.h"
#include "qxlinuxserver/core/server_crypto.h"
#include "qxlinuxserver/core/agent_dispatcher.h"
#include "qxlinuxserver/core/tool_modes.h"
#include "qxlinuxserver/queues/storage.h"
#include "support/source_path.h"

namespace {

constexpr const char* password = "console fuzz password";

class open_console : public qx::manager_console {
public:
    using manager_console::manager_console;
    using manager_console::authid_data;
    using manager_console::work_message;
};

struct harness {
    std::string dir;
    qx::entities_db_ptr entities;
    qx::events_db_ptr events;
    std::shared_ptr<qx::storage_queue_impl> messages;
    std::shared_ptr<qx::dynamic_field> dfield = std::make_shared<qx::dynamic_field>();
    std::unique_ptr<open_console> console;
    qx::bytes admin;
    qx::bytes key;
    qx::manager_context last;
    unsigned runs = 0;

    harness() {
        // Every failed command is an audit record: none of them reaches the host's log.
        setlogmask(LOG_MASK(LOG_EMERG));
#ifdef QX_FUZZ_PLUGIN
        qx::crypto::set_plugin_file(QX_FUZZ_PLUGIN);
#endif
        char pattern[] = "/tmp/qxconsole-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        dir = pattern;
        const std::string ddl = qx::test::source_path("data/ddl/sqlite/");
        entities = qx::entities_creator::create("sqlite", dir + "/entities.db");
        entities->load_ddl_file(ddl + "entities.sql");
        events = qx::events_creator::create("sqlite", dir + "/events.db");
        events->load_ddl_file(ddl + "events.sql");
        messages = std::make_shared<qx::storage_queue_impl>("sqlite", dir + "/messages.db");
        messages->load_ddl_file(ddl + "messages.sql");
        qx::bytes kparam, kkp;
        std::tie(admin, kparam, kkp) = qx::server_crypto::gen_kkp(password);
        qx::tool_modes::import_admin(entities, "admin", kkp, kparam);

        qx::console_services services;
        services.entities = [this] { return entities; };
        services.notify = [this] { return qx::entities_db_ptr(events); };
        services.mail = [this](const qx::bytes& Station, const qx::bytes& Id, qx::bytes&& Body) {
            qx::agent_dispatcher::store_mail(*messages, Station, Id, std::move(Body));
        };
        services.post = [](std::function<void()> Task) { Task(); };
        services.online = [](const qx::bytes&) { return false; };
        services.config = [](const std::string&) { return qx::app_config_unit{}; };
        services.dfield = [this] { return dfield; };
        console = std::make_unique<open_console>(std::move(services));
        console->run(password, {});
        key = qx_test::make_session_key(password);
        store_key();
        // The set-up itself must serve a good request, or the inputs test nothing.
        const std::string good = R"({"action":1,"actionId":"seed"})";
        auto reply = dispatch(seal(qx::bytes(good.begin(), good.end())));
        if (!reply->status.code.get_dirty() || reply->status.code.get() != 0) std::abort();
    }
    ~harness() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void store_key() {
        qx::bytes k = key;
        console->authid_data(admin, qx::e_symmkey, k);
    }

    qx::manager_context_ptr seal(const qx::bytes& Plain) {
        auto c = std::make_shared<qx::manager_context>();
        c->IdStation = admin;
        c->Address = "127.0.0.1:7001";
        c->Key = key;
        c->IV = qx::crypto::get_iv();
        c->DataSize = Plain.size();
        // The hash function refuses empty data: an empty request carries the hash of nothing sent.
        c->DataHash = Plain.empty() ? qx::bytes(64, 0) : qx::crypto::get_hash(Plain);
        c->Data = qx::crypto::encrypt(key, password, c->IV, Plain);
        return c;
    }

    // One frame through the dispatch; the reply opened and checked.
    qx::manager::response_ptr dispatch(const qx::manager_context_ptr& Context) {
        int completions = 0;
        Context->Complete = [&completions](const qx::manager_context_ptr&) { ++completions; };
        console->work_message(Context);
        if (completions != 1 || Context->IV.size() != 16 || Context->DataSize == 0) std::abort();
        qx::bytes plain = qx::crypto::decrypt(key, password, Context->IV, Context->Data);
        if (Context->DataSize > plain.size()) std::abort();
        plain.resize(static_cast<std::size_t>(Context->DataSize));
        if (!qx::crypto::compare_hash(plain, Context->DataHash)) std::abort();
        auto reply = qx::message_factory::deserialize<qx::manager::response>(plain);
        if (!reply || reply->status.code.get_dirty() == reply->error.code.get_dirty()) std::abort();
        return reply;
    }
};

}  // namespace

// Refused commands log symbolised backtraces: libbfd then keeps the line tables of this
// instrumented binary in memory (about 1.5 GB), more than the 2 GB limit scripts/fuzz gives with
// ASan's overhead, and every leak check would scan all of it (one input a second). Flags given last
// win, so these hold over the command line's.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char rss[] = "-rss_limit_mb=4096";
    static char leaks[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.push_back(rss);
    args.push_back(leaks);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qx::fuzz::make_glib_warnings_fatal();
    static harness h;
    if (size == 0) return 0;
    const unsigned mode = data[0] % 5;
    const qx::bytes plain(data + 1, data + size);
    // Commands may deactivate the administrator or reset its key: serve it again each time.
    h.entities->execute("UPDATE admins SET AdminLiveStatus = 3, AdminBlocked = 0;");
    if (++h.runs % 1024 == 0) h.store_key();

    qx::manager_context_ptr context;
    if (mode == 4 && !h.last.Data.empty()) {
        context = std::make_shared<qx::manager_context>(h.last);
    } else {
        context = h.seal(plain);
        h.last = *context;
    }
    if (mode == 1) context->DataSize = context->Data.size() + 1;
    if (mode == 2) context->DataSize = 0;
    if (mode == 3) context->Data[(plain.size() * 7) % context->Data.size()] ^= 0x10;
    const auto reply = h.dispatch(context);
    // A refused frame answers with an error; a spoilt one that reset the key gets it stored again.
    if (mode == 1 || mode == 2 || mode == 3) {
        if (!reply->error.code.get_dirty()) std::abort();
        h.store_key();
    }
    return 0;
}
