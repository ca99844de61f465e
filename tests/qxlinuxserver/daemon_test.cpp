// The qxlsd daemon end to end: the real program in a private mount namespace with its own
// /etc/qxlsd.conf and a /dev/log datagram socket that the test reads, on SQLite and PostgreSQL,
// with the test client on both ports over 127.0.0.1. Start-up and its key state, both channels,
// signals and shutdown, start-up failures, and a restart after kill -9. Needs root.
#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/core/array_archive.h"
#include "libcommon/core/message_factory.h"
#include "libcommon/core/message_storage.h"
#include "libcommon/core/records/agent_message.h"
#include "libcommon/core/records/console_message.h"
#include "libcommon/core/records/resources.h"
#include "libcommon/core/records/stations.h"
#include "libcommon/core/records/users.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/socket_security.h"
#include "qxlinuxserver/core/entities_db.h"
#include "qxlinuxserver/core/server_crypto.h"
#include "qxlinuxserver/queues/storage.h"
#include "tests/client/admin_file.h"
#include "tests/client/key_file.h"
#include "tests/client/session.h"
#include "tests/qxlinuxserver/core/db/pg_database.h"
#include "tests/support/daemon_process.h"
#include "tests/support/loopback.h"
#include "tests/support/source_path.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qx::bytes;
using qx::test::source_path;

constexpr const char* admin_pass = "first admin pass";
constexpr const char* agents_pass = "agents pass";

std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// A JSON text without its blanks, to look for members in it.
std::string flat(std::string Text) {
    Text.erase(std::remove_if(Text.begin(), Text.end(), [](unsigned char c) { return std::isspace(c); }), Text.end());
    return Text;
}

std::string b64(const bytes& Value) { return qx::base64_encode(Value); }

// Sends an agent message and returns the body of the mail that answers it (same message id),
// confirming any other mail met on the way; empty when no answer comes.
std::string ask(qx::test_client::session& Session, const std::string& Body) {
    const auto sent = Session.send_message(Body);
    EXPECT_TRUE(sent.preserved);
    std::string reply;
    EXPECT_TRUE(eventually([&] {
        auto mail = Session.request_mail();
        if (!mail) return false;
        Session.confirm_mail(*mail);
        reply = mail->body;
        return mail->message_id == sent.message_id;
    })) << Body;
    return reply;
}

// A free TCP port on loopback, below the kernel's ephemeral range (32768 up by default), so that
// the outgoing connections of tests running beside this one do not take it before qxlsd binds.
std::uint16_t free_port() {
    static std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> range(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(range(pick));
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = qx::test::loopback_address(port);
        const bool free = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (free) return port;
    }
    ADD_FAILURE() << "no free port";
    return 0;
}

bool port_open(std::uint16_t port) { return qx::test::loopback_port_open(port); }

struct backend {
    const char* name;  // connector and DDL folder
};

struct settings {
    bool agents_active = true;
    bool console_active = true;
    std::string serverkey;         // empty: the default place
    bool serverkey_empty = false;  // "serverkey": ""
    std::string pool_thread = "2";  // JSON text of core.pool_thread
    std::string policy_file;       // empty: the shipped starter policy
    std::string console_extra;     // JSON members added to the console's section
    std::string entities_file;     // SQLite only; empty: the test's own
    std::vector<int> ignored;      // signals qxlsd starts with ignored
};

std::string backend_name(const ::testing::TestParamInfo<backend>& Info) { return Info.param.name; }

class daemon_test : public ::testing::TestWithParam<backend> {
protected:
    static void SetUpTestSuite() {
        const char* dir = std::getenv("QX_PLUGIN_DIR");
        if (dir != nullptr && *dir != 0) qx::crypto::set_plugin_file(std::string(dir) + "/liborvcrypto.so");
    }

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "these tests run qxlsd in a private mount namespace and need root";
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(dir_.path() / "ns");
        agents_port_ = free_port();
        console_port_ = free_port();
        if (pg()) {
            for (const char* store : {"entities", "events", "messages"})
                pg_.emplace(store, std::make_unique<qx::test::pg_database>(std::string("qx_daemon_") + store));
        }
        // The audit records' socket, bind-mounted at the child's /dev/log.
        syslog_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = dir_.file("log.sock");
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(::bind(syslog_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        int big = 1 << 22;
        ::setsockopt(syslog_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }

    void TearDown() override {
        for (pid_t pid : running_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (syslog_ >= 0) ::close(syslog_);
    }

    bool pg() const { return std::string(GetParam().name) == "postgresql"; }

    std::string connection(const std::string& store) const {
        return pg() ? pg_.at(store)->uri() : dir_.file("db/" + store + ".db");
    }
    std::string section(const std::string& store) const {
        const std::string place =
            store == "entities" && !pg() && !set_.entities_file.empty() ? set_.entities_file : connection(store);
        return std::string("{\"connector\": \"") + GetParam().name + "\", \"" + (pg() ? "connection" : "filename") +
               "\": \"" + place + "\", \"schemedb\": \"" +
               source_path(std::string("data/ddl/") + GetParam().name + "/" + store + ".sql") + "\"}";
    }
    std::string serverkey() const { return set_.serverkey.empty() ? dir_.file("db/server.pass") : set_.serverkey; }
    std::string log_file() const { return dir_.file("log/qxlsd.log"); }

    std::string config() const {
        const std::string policy = set_.policy_file.empty() ? source_path("data/agents-policy.json") : set_.policy_file;
        std::string database = section("entities");
        database.insert(database.size() - 1, ", \"agents_config\": \"" + policy + "\"");
        auto port = [](bool active, std::uint16_t number, const std::string& extra) {
            return std::string("{\"active\": ") + (active ? "true" : "false") +
                   ", \"interface\": \"127.0.0.1\", \"port\": " + std::to_string(number) + ", \"pool_thread\": 2" + extra + "}";
        };
        return "{\"core\": {\"pool_thread\": " + set_.pool_thread + ", \"pool_vantora\": 2, \"log\": \"" + log_file() +
               "\", \"dump\": \"\", \"serverkey\": \"" + (set_.serverkey_empty ? std::string() : serverkey()) + "\"}" +
               ", \"database\": " + database + ", \"events\": " + section("events") +
               ", \"transport\": {\"agentsocket\": " +
               port(set_.agents_active, agents_port_, ", \"database\": " + section("messages")) +
               ", \"managersocket\": " + port(set_.console_active, console_port_, set_.console_extra) + "}}";
    }

    // Starts qxlsd with Args in its own namespace; its standard output and error go to a file.
    pid_t spawn(const std::vector<std::string>& Args) {
        // The records so far are read first: a full socket queue would block the next run's writes.
        audit();
        ++runs_;
        last_output_ = dir_.file("run" + std::to_string(runs_) + ".out");
        qx::test::daemon_options o{QX_TEST_QXLSD, Args, config(), (dir_.path() / "ns").string(), dir_.file("log.sock"),
                                   last_output_, {"QX_AUTH_PASS=" + std::string(admin_pass)}, set_.ignored};
        const pid_t pid = qx::test::spawn_daemon(o);
        EXPECT_GT(pid, 0);
        return pid;
    }

    // Exit status, or -1 when it did not exit normally in time (then it is killed).
    int wait_exit(pid_t pid, std::chrono::milliseconds limit = 60s) {
        running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
        return qx::test::wait_daemon(pid, limit);
    }
    bool alive(pid_t pid) { return qx::test::daemon_alive(pid); }

    // A one-shot run (tool mode or a failing start): its status and output.
    int run_once(const std::vector<std::string>& Args, std::string* Output = nullptr) {
        const int status = wait_exit(spawn(Args));
        if (Output) *Output = slurp(last_output_);
        return status;
    }

    // The daemon, up with its enabled ports listening.
    // A port taken by another test between the pick and the bind: new ports, another start.
    pid_t start_daemon() {
        for (int attempt = 0;; ++attempt) {
            const pid_t pid = spawn({});
            running_.push_back(pid);
            const bool up = eventually([&] {
                if (!alive(pid)) return true;
                return (!set_.agents_active || port_open(agents_port_)) && (!set_.console_active || port_open(console_port_));
            });
            if (!alive(pid) && attempt < 3 && slurp(last_output_).find("Address already in use") != std::string::npos) {
                wait_exit(pid);
                agents_port_ = free_port();
                console_port_ = free_port();
                continue;
            }
            EXPECT_TRUE(up && alive(pid)) << "qxlsd did not come up: " << slurp(last_output_) << "\n" << slurp(log_file());
            return pid;
        }
    }

    int stop(pid_t pid, int signal = SIGTERM) {
        ::kill(pid, signal);
        return wait_exit(pid);
    }

    // Every audit record received so far.
    std::string audit() {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(syslog_, buf, sizeof buf, 0);
            if (n <= 0) break;
            audit_.append(buf, static_cast<std::size_t>(n)).push_back('\n');
        }
        return audit_;
    }

    // The text log once Text is in it (lines reach the file a few seconds after they are written).
    bool log_has(const std::string& Text, std::chrono::milliseconds limit = 30s) {
        return eventually([&] { return slurp(log_file()).find(Text) != std::string::npos; }, limit);
    }
    // The log of the latest run.
    std::string last_run_log() {
        const std::string text = slurp(log_file());
        const std::size_t at = text.rfind("QXLSd start. Version:");
        return at == std::string::npos ? text : text.substr(at);
    }

    // From On until it is taken back, the outbox refuses every new row at its commit (a deferred
    // reference that a trigger breaks), as a process killed before that commit would leave it.
    void outbox_refuses(bool On) {
        auto messages = std::make_shared<qx::entities_db>(GetParam().name, connection("messages"));
        messages->open();
        if (!On) {
            messages->execute(pg() ? "DROP FUNCTION probe_mail() CASCADE; DROP TABLE probe; DROP TABLE probe_parent;"
                                   : "DROP TRIGGER probe_mail; DROP TABLE probe; DROP TABLE probe_parent;");
            return;
        }
        messages->execute(
            "CREATE TABLE probe_parent (id INTEGER PRIMARY KEY);"
            "CREATE TABLE probe (x INTEGER REFERENCES probe_parent(id) DEFERRABLE INITIALLY DEFERRED);");
        messages->execute(pg() ? "CREATE FUNCTION probe_mail() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO "
                                 "probe VALUES (42); RETURN NEW; END $$; CREATE TRIGGER probe_mail AFTER INSERT ON "
                                 "messages_mail FOR EACH ROW EXECUTE FUNCTION probe_mail();"
                               : "CREATE TRIGGER probe_mail AFTER INSERT ON messages_mail BEGIN INSERT INTO probe VALUES "
                                 "(42); END;");
    }

    qx::entities_db_ptr entities() {
        auto db = std::make_shared<qx::entities_db>(GetParam().name, connection("entities"));
        db->open();
        return db;
    }
    bytes server_kparam() {
        auto db = entities();
        auto row = db->select(qx::db_select::auth().username("!Server"));
        if (!row) return {};
        auto keys = db->select(qx::db_select::auth().kkpid(row->kkpid()));
        return keys ? keys->kparam() : bytes{};
    }

    // The first administrator imported and the default workstation file written, as an operator
    // does before the first start.
    void enrol_admin_and_workstation() {
        qx::test_client::write_admin_file(dir_.file("admin.kkp"), "root", qx::secure_string(admin_pass));
        std::string out;
        ASSERT_EQ(run_once({"-k", dir_.file("admin.kkp"), "-a"}, &out), 0) << out;
        ASSERT_EQ(run_once({"-k", dir_.file("ws.kkp"), "-w", "-h", "127.0.0.1", "-p", agents_pass}, &out), 0) << out;
    }
    qx::test_client::station_key admin_key() const {
        return qx::test_client::read_key_file(dir_.file("admin.kkp"), qx::secure_string(admin_pass));
    }
    qx::test_client::station_key workstation_key() const {
        return qx::test_client::read_key_file(dir_.file("ws.kkp"), qx::secure_string(agents_pass));
    }

    qx::test::temp_dir dir_{"qxdmn-"};
    std::map<std::string, std::unique_ptr<qx::test::pg_database>> pg_;
    settings set_;
    std::uint16_t agents_port_ = 0;
    std::uint16_t console_port_ = 0;
    int syslog_ = -1;
    std::string audit_;
    int runs_ = 0;
    std::string last_output_;
    std::vector<pid_t> running_;
};

INSTANTIATE_TEST_SUITE_P(backends, daemon_test, ::testing::Values(backend{"sqlite"}, backend{"postgresql"}),
                         backend_name);

TEST_P(daemon_test, first_start_makes_the_key_state_and_a_second_start_keeps_it) {
    const pid_t first = start_daemon();
    const std::string password = slurp(serverkey());
    struct stat st{};
    ASSERT_EQ(::lstat(serverkey().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(password.size(), qx::server_crypto::password_length);
    const std::string alphabet = qx::server_crypto::alphabet;
    for (char c : password) EXPECT_NE(alphabet.find(c), std::string::npos) << c;
    // No temporary file is left beside it.
    for (const auto& entry : fs::directory_iterator(fs::path(serverkey()).parent_path()))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();

    auto db = entities();
    auto user = db->select(qx::db_select::user().username("!Server"));
    auto auth = db->select(qx::db_select::auth().username("!Server"));
    ASSERT_TRUE(user && auth);
    // The three rows, linked by their ids.
    auto aw = db->select(qx::db_select::aw(user->get<long long>("awId")));
    ASSERT_TRUE(aw);
    EXPECT_EQ(aw->get<std::string>("hostName"), "!Server");
    EXPECT_EQ(aw->get<std::string>("ip"), "0.0.0.0");
    EXPECT_EQ(aw->get<long long>("authId"), auth->id());
    EXPECT_EQ(user->get<long>("liveStatus"), 3);
    EXPECT_EQ(aw->get<long>("recType"), 3);
    const bytes kkp = auth->kkp();
    const bytes kparam = server_kparam();
    EXPECT_FALSE(kkp.empty());
    EXPECT_FALSE(kparam.empty());
    db.reset();
    EXPECT_EQ(stop(first), 0);

    const pid_t second = start_daemon();
    EXPECT_EQ(slurp(serverkey()), password);
    auto again = entities()->select(qx::db_select::auth().username("!Server"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kkp(), kkp);
    EXPECT_EQ(server_kparam(), kparam);
    EXPECT_EQ(stop(second), 0);

    // The password file lost while the rows remain: a new container replaces the stored one in
    // the same row, a new file is written, and the replacement is audited.
    fs::remove(serverkey());
    const pid_t third = start_daemon();
    const std::string renewed = slurp(serverkey());
    EXPECT_EQ(renewed.size(), qx::server_crypto::password_length);
    EXPECT_NE(renewed, password);
    auto replaced = entities()->select(qx::db_select::auth().username("!Server"));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->id(), auth->id());
    EXPECT_NE(replaced->kkp(), kkp);
    EXPECT_NE(server_kparam(), kparam);
    EXPECT_TRUE(eventually([&] { return audit().find("The server key container was replaced") != std::string::npos; }))
        << audit();
    EXPECT_EQ(stop(third), 0);
}

TEST_P(daemon_test, both_ports_serve_agents_and_consoles) {
    enrol_admin_and_workstation();
    const pid_t pid = start_daemon();
    const bytes kparam = server_kparam();
    ASSERT_FALSE(kparam.empty());

    qx::test_client::session agent(10s);
    agent.connect("127.0.0.1", agents_port_, workstation_key(), kparam);
    const auto confirm = agent.send_message(R"({"action":1,"actionId":1,"data":{}})");
    EXPECT_TRUE(confirm.preserved);
    agent.close();

    qx::test_client::session console(10s);
    console.connect("127.0.0.1", console_port_, admin_key(), kparam);
    const std::string reply = console.command(R"({"action":"users","actionId":7,"data":{}})");
    EXPECT_NE(flat(reply).find("\"error\":{\"code\":10,"), std::string::npos) << reply;
    console.close();

    EXPECT_TRUE(eventually([&] {
        const std::string a = audit();
        return a.find("Agent authentication completed") != std::string::npos &&
               a.find("Administrator authentication completed") != std::string::npos;
    })) << audit();
    EXPECT_EQ(stop(pid), 0);
    const std::string log = last_run_log();
    EXPECT_NE(log.find("Agents' channel: listening on port " + std::to_string(agents_port_)), std::string::npos) << log;
    EXPECT_NE(log.find("Console channel: listening on port " + std::to_string(console_port_)), std::string::npos) << log;
}

// A console on the real daemon: the administrator imported with -k FILE -a reads a dictionary,
// resumes its session key on a second connection where a replayed command frame is refused with 7
// (the key kept), and loses access once deactivated directly in the database.
TEST_P(daemon_test, a_console_reads_a_dictionary_resumes_and_loses_access_when_deactivated) {
    enrol_admin_and_workstation();
    const pid_t pid = start_daemon();
    const bytes server = server_kparam();
    ASSERT_FALSE(server.empty());
    const std::string ok = "\"status\":{\"code\":0}";

    qx::test_client::session first(10s);
    first.connect("127.0.0.1", console_port_, admin_key(), server);
    const std::string dictionary = flat(first.command(R"({"action":1,"actionId":"d1","data":{}})"));
    EXPECT_NE(dictionary.find(ok), std::string::npos) << dictionary;
    EXPECT_NE(dictionary.find("\"records\":[{"), std::string::npos) << dictionary;
    EXPECT_NE(dictionary.find("\"type\":6"), std::string::npos) << dictionary;
    EXPECT_NE(dictionary.find("\"actionId\":\"d1\""), std::string::npos) << dictionary;
    EXPECT_NE(dictionary.find("\"request\":{"), std::string::npos) << dictionary;
    const bytes frame = first.last_command();
    const bytes key = first.session_key();
    ASSERT_FALSE(key.empty());
    first.close();
    // The server keeps its own blob of the agreed key: the same key under the server's password.
    const auto stored = [&] {
        auto row = entities()->select(qx::db_select::auth().kkpid(admin_key().id));
        return row ? row->symmkey() : bytes();
    };
    const bytes server_blob = stored();
    ASSERT_FALSE(server_blob.empty());

    qx::test_client::session resumed(10s);
    resumed.connect("127.0.0.1", console_port_, admin_key(), server, key);
    EXPECT_EQ(resumed.session_key(), key);
    const std::string replay = flat(resumed.resend(frame));
    EXPECT_NE(replay.find("\"error\":{\"code\":7,"), std::string::npos) << replay;
    const std::string next = flat(resumed.command(R"({"action":3,"actionId":"d3"})"));
    EXPECT_NE(next.find(ok), std::string::npos) << next;
    EXPECT_EQ(stored(), server_blob);

    entities()->execute("UPDATE admins SET AdminLiveStatus = 1;");
    const std::string after = flat(resumed.command(R"({"action":1})"));
    EXPECT_NE(after.find("\"error\":{\"code\":4,"), std::string::npos) << after;
    resumed.close();
    qx::test_client::session refused(10s);
    EXPECT_ANY_THROW(refused.connect("127.0.0.1", console_port_, admin_key(), server));
    const std::string login = "\"LOGIN\":\"" + qx::hex_station(admin_key().id) + "\"";
    EXPECT_TRUE(eventually([&] {
        std::istringstream lines(audit());
        for (std::string line; std::getline(lines, line);)
            if (line.find("Administrator authentication completed") != std::string::npos &&
                line.find("\"RESULT\":\"failure\"") != std::string::npos && line.find(login) != std::string::npos)
                return true;
        return false;
    })) << audit();
    EXPECT_EQ(stop(pid), 0);
}

// A peer that resumes with a console's stored key proves nothing: its own bad frame clears the
// stored key, and the recorded frames it then sends are refused, not run again. Only the
// connection that made the exchange is audited as authenticated.
TEST_P(daemon_test, a_resumed_console_cannot_replay_after_its_own_bad_frame) {
    enrol_admin_and_workstation();
    const pid_t pid = start_daemon();
    const bytes server = server_kparam();
    qx::test_client::session first(10s);
    first.connect("127.0.0.1", console_port_, admin_key(), server);
    const std::string ok = flat(first.command(R"({"action":1,"actionId":"d1","data":{}})"));
    EXPECT_NE(ok.find("\"status\":{\"code\":0}"), std::string::npos) << ok;
    const bytes frame = first.last_command();
    const bytes key = first.session_key();
    first.close();

    qx::test_client::session resumed(10s);
    resumed.connect("127.0.0.1", console_port_, admin_key(), server, key);
    bytes spoiled = frame;
    spoiled[34] ^= 0x01;  // the first byte of the header's hash, outside the checksum
    const std::string bad = flat(resumed.resend(spoiled));
    EXPECT_NE(bad.find("\"error\":{\"code\":7,"), std::string::npos) << bad;
    const std::string replay = flat(resumed.resend(frame));
    EXPECT_NE(replay.find("\"error\":{\"code\":7,"), std::string::npos) << replay;
    resumed.close();

    const std::string login = "\"LOGIN\":\"" + qx::hex_station(admin_key().id) + "\"";
    const auto successes = [&] {
        int n = 0;
        std::istringstream lines(audit());
        for (std::string line; std::getline(lines, line);)
            if (line.find("Administrator authentication completed") != std::string::npos &&
                line.find("\"RESULT\":\"success\"") != std::string::npos && line.find(login) != std::string::npos)
                ++n;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return successes() >= 1; })) << audit();
    EXPECT_EQ(stop(pid), 0);
    EXPECT_EQ(successes(), 1) << audit();
}

// Restart after kill -9: the inbox rows left (confirmed to their agent, not yet handled) are handed
// to their stations before the agents' port listens and are answered; mail still in the outbox is
// offered to its agent first.
TEST_P(daemon_test, restart_after_kill_replays_the_inbox_and_offers_the_outbox) {
    enrol_admin_and_workstation();
    pid_t pid = start_daemon();
    // An enrolled workstation of its own, as enrolment leaves it in the entity database.
    const qx::secure_string station_pass("station pass");
    auto [kkpid, kparam, kkp] = qx::server_crypto::gen_kkp(station_pass);
    {
        auto db = entities();
        qx::trans_guard guard(db);
        const auto auth_id = db->insert(qx::db_insert::auth().create(
            qx::storage_row::auth().kkp(kkp).kkpid(kkpid).kparam(kparam).publickey(qx::server_crypto::export_public_data(kkp))));
        db->insert(qx::db_insert::aw().create(
            qx::storage_row::aw().hostname("ws1").ip("127.0.0.1").livestatus(3).rectype(1).authid(auth_id)));
        ASSERT_EQ(guard.commit(), 0);
    }
    const auto station = qx::test_client::make_station_key(kkp, station_pass);
    const bytes server = server_kparam();
    ASSERT_FALSE(server.empty());
    // The station answers at once: its replies are refused, so the requests stay in the inbox.
    outbox_refuses(true);
    std::vector<std::string> sent;
    {
        qx::test_client::session agent(10s);
        agent.connect("127.0.0.1", agents_port_, station, server);
        for (int i = 0; i < 3; ++i) {
            const auto c = agent.send_message(R"({"action":1,"actionId":)" + std::to_string(i) + R"(,"data":{}})");
            ASSERT_TRUE(c.preserved);
            sent.push_back(qx::test_client::to_hex(c.message_id));
        }
    }
    ::kill(pid, SIGKILL);
    EXPECT_EQ(wait_exit(pid), -1);
    outbox_refuses(false);

    // A mail for the station put in the outbox while the server is down.
    const bytes mail_id(16, 0x5a);
    {
        qx::storage_queue_impl store(GetParam().name, connection("messages"));
        const std::string body = R"({"action":2,"actionId":9,"data":{"kept":true}})";
        store.push_mail(std::make_shared<qx::message_storage>(station.id, mail_id, bytes(16, 1), bytes(body.begin(), body.end()),
                                                              qx::crypto::get_hash(bytes(body.begin(), body.end()))));
    }

    pid = start_daemon();
    ASSERT_TRUE(log_has("Agents' channel: listening on port"));
    const std::string log = last_run_log();
    const std::size_t listening = log.find("Agents' channel: listening on port");
    for (std::string id : sent) {
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
        const std::size_t routed = log.find("route message id " + id);
        EXPECT_NE(routed, std::string::npos) << id << "\n" << log;
        EXPECT_LT(routed, listening) << id;
    }

    qx::test_client::session agent(10s);
    agent.connect("127.0.0.1", agents_port_, station, server);
    const auto mail = agent.request_mail();
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->message_id, mail_id);
    EXPECT_NE(mail->body.find("\"kept\":true"), std::string::npos) << mail->body;
    agent.confirm_mail(*mail);
    // Then one reply for each replayed request.
    std::vector<std::string> answered;
    EXPECT_TRUE(eventually([&] {
        if (auto reply = agent.request_mail()) {
            answered.push_back(qx::test_client::to_hex(reply->message_id));
            agent.confirm_mail(*reply);
        }
        return answered.size() >= sent.size();
    })) << answered.size();
    std::sort(answered.begin(), answered.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(answered, sent);
    EXPECT_FALSE(agent.request_mail().has_value());
    agent.close();
    EXPECT_EQ(stop(pid), 0);
}

// Agents on the real daemon: a workstation and a file-system agent enrol through the default
// station; the workstation enrols a user, reports the user's and its own resources, stores a key,
// reads the resource back, reports an event and diagnostics and reads a dictionary; the file-system
// agent reports its resource, stores a wrapped key and reads it back. Each station is refused the
// other kind's actions.
TEST_P(daemon_test, enrolled_agents_report_resources_keys_events_and_diagnostics) {
    enrol_admin_and_workstation();
    const pid_t pid = start_daemon();
    const bytes server = server_kparam();
    ASSERT_FALSE(server.empty());
    const auto flat_ask = [](qx::test_client::session& Session, const std::string& Body) { return flat(ask(Session, Body)); };
    const std::string ok = "\"status\":{\"code\":0}";
    const std::string refused = "\"error\":{\"code\":14,";
    const auto request = [](int Action, const std::string& Data) {
        return "{\"action\":" + std::to_string(Action) + ",\"data\":{" + Data + "}}";
    };
    const auto records = [](const std::string& List) { return "\"records\":[" + List + "]"; };

    const qx::secure_string ws_pass("ws pass"), afs_pass("afs pass"), user_pass("user pass");
    const auto [ws_id, ws_param, ws_kkp] = qx::server_crypto::gen_kkp(ws_pass);
    const auto [afs_id, afs_param, afs_kkp] = qx::server_crypto::gen_kkp(afs_pass);
    const auto [user_id, user_param, user_kkp] = qx::server_crypto::gen_kkp(user_pass);
    const auto enrolment = [&](const bytes& Id, const bytes& Param, const bytes& Kkp, const std::string& Host) {
        return "{\"domainName\":\"" + Host + "\",\"ip\":\"127.0.0.1\",\"armKkpId\":\"" + b64(Id) + "\",\"armKkp\":\"" +
               b64(Kkp) + "\",\"armKParam\":\"" + b64(Param) + "\",\"armPublicKey\":\"" +
               b64(qx::server_crypto::export_public_data(Kkp)) + "\"}";
    };
    {
        qx::test_client::session agent(10s);
        agent.connect("127.0.0.1", agents_port_, workstation_key(), server);
        EXPECT_NE(flat_ask(agent, request(1280, records(enrolment(ws_id, ws_param, ws_kkp, "ws-e2e")))).find(ok),
                  std::string::npos);
        EXPECT_NE(flat_ask(agent, request(1000, records(enrolment(afs_id, afs_param, afs_kkp, "afs-e2e")))).find(ok),
                  std::string::npos);
        agent.close();
    }

    const std::string user_res = "55555555-0000-4000-8000-000000000001";
    const std::string ws_res = "55555555-0000-4000-8000-000000000002";
    const std::string afs_res = "55555555-0000-4000-8000-000000000003";
    {
        qx::test_client::session ws(10s);
        ws.connect("127.0.0.1", agents_port_, qx::test_client::make_station_key(ws_kkp, ws_pass), server);
        EXPECT_NE(flat_ask(ws, request(1282, records("{\"userName\":\"alice\",\"kkpId\":\"" + b64(user_id) + "\",\"kkp\":\"" +
                                                b64(user_kkp) + "\",\"kParam\":\"" + b64(user_param) +
                                                "\",\"kPublic\":\"" +
                                                b64(qx::server_crypto::export_public_data(user_kkp)) +
                                                "\",\"createKKPDate\":\"2026-01-01\",\"expiresKKPDate\":\"2027-01-01\"}")))
                      .find(ok),
                  std::string::npos);
        EXPECT_NE(flat_ask(ws, request(1283, records("{\"uuid\":\"" + user_res +
                                                "\",\"userName\":\"alice\",\"name\":\"docs\",\"mountPoint\":\"/home/"
                                                "alice/docs\",\"size\":64}")))
                      .find(ok),
                  std::string::npos);
        EXPECT_NE(flat_ask(ws, request(1286, records("{\"uuid\":\"" + ws_res + "\",\"name\":\"shared\",\"templateId\":0}")))
                      .find(ok),
                  std::string::npos);
        EXPECT_NE(flat_ask(ws, request(1284, records("{\"uuid\":\"" + user_res + "\",\"cipherKey\":\"AQID\"}"))).find(ok),
                  std::string::npos);
        const std::string read = flat_ask(ws, request(1294, "\"uuid\":\"" + user_res + "\""));
        EXPECT_NE(read.find("\"mountPoint\":\"/home/alice/docs\""), std::string::npos) << read;
        EXPECT_NE(read.find("\"name\":\"docs\""), std::string::npos) << read;
        EXPECT_EQ(flat_ask(ws, request(1287, records("{\"uuid\":\"55555555-0000-4000-8000-000000000009\",\"userName\":"
                                                "\"alice\",\"text\":\"mounted\",\"eventType\":1,\"state\":0}"))),
                  "{}");
        EXPECT_EQ(flat_ask(ws, request(1289, records("{\"diagStatus\":\"ok\",\"diagListing\":\"all good\"}"))), "{}");
        EXPECT_NE(flat_ask(ws, request(1, "")).find("\"name\":\"system\""), std::string::npos);
        EXPECT_NE(flat_ask(ws, request(1299, "\"uuid\":\"" + user_res + "\"")).find(refused), std::string::npos);
        ws.close();
    }
    {
        qx::test_client::session afs(10s);
        afs.connect("127.0.0.1", agents_port_, qx::test_client::make_station_key(afs_kkp, afs_pass), server);
        EXPECT_NE(flat_ask(afs, request(1001, records("{\"uuid\":\"" + afs_res + "\",\"name\":\"vault\"}"))).find(ok),
                  std::string::npos);
        EXPECT_NE(flat_ask(afs, request(1300, records("{\"uuid\":\"" + afs_res + "\",\"cipherKeyKkp\":\"BAUG\"}"))).find(ok),
                  std::string::npos);
        const std::string key = flat_ask(afs, request(1299, "\"uuid\":\"" + afs_res + "\""));
        EXPECT_NE(key.find("\"cipherKeyKkp\":\"BAUG\""), std::string::npos) << key;
        EXPECT_NE(flat_ask(afs, request(1299, "\"uuid\":\"" + user_res + "\"")).find(refused), std::string::npos);
        EXPECT_NE(flat_ask(afs, request(1283, records("{\"uuid\":\"" + user_res + "\"}"))).find(refused), std::string::npos);
        afs.close();
    }
    {
        // The console sees the file-system agent that was just heard from as online.
        qx::test_client::session console(10s);
        console.connect("127.0.0.1", console_port_, admin_key(), server);
        std::string list = console.command(R"({"action":350,"actionId":"afs","data":{}})");
        list.erase(std::remove_if(list.begin(), list.end(), [](unsigned char c) { return std::isspace(c); }), list.end());
        EXPECT_NE(list.find("\"hostName\":\"afs-e2e\""), std::string::npos) << list;
        EXPECT_NE(list.find("\"donline\":1"), std::string::npos) << list;
        console.close();
    }

    auto db = entities();
    auto owners = db->select_rows<qx::storage_row::resource>(qx::db_select::resource().owners(qx::uuid(user_res)));
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_NE(owners[0]->userid(), 0);
    EXPECT_TRUE(db->select(qx::db_select::resourcekey().uuidcipherkey(qx::uuid(user_res))));
    db.reset();
    EXPECT_TRUE(eventually([&] {
        const std::string a = audit();
        return a.find("Created resource (" + ws_res + ") for workstation") != std::string::npos &&
               a.find("New file-system agent(afs-e2e) registered in the system") != std::string::npos;
    })) << audit();
    EXPECT_EQ(stop(pid), 0);
}

// The console's own actions on the real daemon: an administrator lists the workstations, the users
// and the file-system agents (the one that just spoke is online), blocks a user, and the user's
// workstation fetches the change over the agents' port. A workstation blocked in the database is
// refused at its next connection.
TEST_P(daemon_test, an_administrator_lists_and_blocks_and_the_agents_see_it) {
    enrol_admin_and_workstation();
    const pid_t pid = start_daemon();
    const bytes server = server_kparam();
    ASSERT_FALSE(server.empty());
    const auto ok = [](const std::string& Reply) {
        auto r = qx::message_factory::deserialize<qx::agent::message>(bytes(Reply.begin(), Reply.end()));
        return r->status.code.get_dirty() && r->status.code.get() == 0 && !r->error.code.get_dirty();
    };
    const auto enrolment = [&](const bytes& Id, const bytes& Param, const bytes& Kkp, const std::string& Host) {
        return "{\"domainName\":\"" + Host + "\",\"ip\":\"127.0.0.1\",\"armKkpId\":\"" + b64(Id) + "\",\"armKkp\":\"" +
               b64(Kkp) + "\",\"armKParam\":\"" + b64(Param) + "\",\"armPublicKey\":\"" +
               b64(qx::server_crypto::export_public_data(Kkp)) + "\"}";
    };
    const qx::secure_string ws_pass("ws pass"), afs_pass("afs pass");
    const auto [ws_id, ws_param, ws_kkp] = qx::server_crypto::gen_kkp(ws_pass);
    const auto [afs_id, afs_param, afs_kkp] = qx::server_crypto::gen_kkp(afs_pass);
    const auto [user_id, user_param, user_kkp] = qx::server_crypto::gen_kkp(qx::secure_string("user pass"));
    {
        qx::test_client::session agent(10s);
        agent.connect("127.0.0.1", agents_port_, workstation_key(), server);
        EXPECT_TRUE(ok(ask(agent, R"({"action":1280,"data":{"records":[)" + enrolment(ws_id, ws_param, ws_kkp, "ws-e2e") + "]}}")));
        EXPECT_TRUE(ok(ask(agent, R"({"action":1000,"data":{"records":[)" + enrolment(afs_id, afs_param, afs_kkp, "afs-e2e") + "]}}")));
    }
    const auto ws_key = qx::test_client::make_station_key(ws_kkp, ws_pass);
    qx::test_client::session ws(10s);
    ws.connect("127.0.0.1", agents_port_, ws_key, server);
    EXPECT_TRUE(ok(ask(ws, R"({"action":1282,"data":{"records":[{"userName":"alice","kkpId":")" + b64(user_id) + R"(","kkp":")" +
                               b64(user_kkp) + R"(","kParam":")" + b64(user_param) + R"(","kPublic":")" +
                               b64(qx::server_crypto::export_public_data(user_kkp)) +
                               R"(","createKKPDate":"2026-01-01","expiresKKPDate":"2027-01-01"}]}})")));
    {
        qx::test_client::session afs(10s);
        afs.connect("127.0.0.1", agents_port_, qx::test_client::make_station_key(afs_kkp, afs_pass), server);
        EXPECT_TRUE(ok(ask(afs, R"({"action":1001,"data":{"records":[{"uuid":"55555555-0000-4000-8000-0000000000aa","name":"vault"}]}})")));
    }

    qx::test_client::session console(10s);
    console.connect("127.0.0.1", console_port_, admin_key(), server);
    const auto command = [&](const std::string& Request) {
        const std::string text = console.command(Request);
        auto reply = qx::message_factory::deserialize<qx::manager::response>(bytes(text.begin(), text.end()));
        EXPECT_FALSE(reply->error.code.get_dirty()) << text;
        return reply;
    };
    std::vector<std::shared_ptr<qx::manager::aw>> aws;
    command(R"({"action":16,"data":{"offset":0,"limit":100}})")->data.records >> aws;
    long long ws_row = 0;
    for (const auto& w : aws)
        if (w->hostname.get() == "ws-e2e") ws_row = w->id.get();
    EXPECT_NE(ws_row, 0);
    for (const auto& w : aws) EXPECT_NE(w->hostname.get(), "afs-e2e");
    std::vector<std::shared_ptr<qx::manager::user>> users;
    command(R"({"action":256})")->data.records >> users;
    long long alice = 0;
    for (const auto& u : users)
        if (u->user_name.get() == "alice") alice = u->id.get();
    ASSERT_NE(alice, 0);
    std::vector<std::shared_ptr<qx::manager::afs>> agents;
    command(R"({"action":350})")->data.records >> agents;
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0]->hostName.get(), "afs-e2e");
    EXPECT_EQ(agents[0]->donline.get(), 1);

    command(R"({"action":258,"data":{"ids":[)" + std::to_string(alice) + R"(],"isBlocked":true}})");
    std::optional<qx::test_client::mail> told;
    EXPECT_TRUE(eventually([&] { return (told = ws.request_mail()).has_value(); }, 20s));
    ASSERT_TRUE(told);
    ws.confirm_mail(*told);
    auto message = qx::message_factory::deserialize<qx::agent::message>(bytes(told->body.begin(), told->body.end()));
    EXPECT_EQ(message->action.get(), 1285);
    std::shared_ptr<qx::agent::user> record;
    message->data.records >> record;
    ASSERT_TRUE(record);
    EXPECT_EQ(record->userName.get(), "alice");
    EXPECT_TRUE(record->blocked.get());
    ws.close();
    console.close();

    // No console action blocks a workstation; a block made in the database counts at the next
    // connection all the same.
    auto db = entities();
    db->execute(std::string("UPDATE aws SET AwBlocked = ") + (pg() ? "TRUE" : "1") + " WHERE AwID = " + std::to_string(ws_row) + ";");
    db.reset();
    qx::test_client::session again(10s);
    EXPECT_ANY_THROW(again.connect("127.0.0.1", agents_port_, ws_key, server));
    EXPECT_EQ(stop(pid), 0);
}

// An agent's enrolment end to end: the "!Agents" container enrols the workstation's own, which then
// connects, enrols a user and keeps alive; every reply is read from the outbox. A reply whose
// storing failed after its handler committed (the outbox refuses it, then kill -9) is answered
// exactly once after the restart.
TEST_P(daemon_test, an_agent_enrols_its_workstation_and_users_and_reads_every_reply) {
    enrol_admin_and_workstation();
    pid_t pid = start_daemon();
    const bytes server = server_kparam();
    ASSERT_FALSE(server.empty());
    // Sends Body and waits for the one reply with its message id; then no other mail is waiting.
    auto exchange = [&](qx::test_client::session& agent, const std::string& body) {
        const auto sent = agent.send_message(body);
        EXPECT_TRUE(sent.preserved);
        std::optional<qx::test_client::mail> reply;
        EXPECT_TRUE(eventually([&] { return (reply = agent.request_mail()).has_value(); }, 20s)) << body;
        if (!reply) return std::string("no reply");
        EXPECT_EQ(reply->message_id, sent.message_id);
        agent.confirm_mail(*reply);
        EXPECT_FALSE(agent.request_mail().has_value());
        return flat(reply->body);
    };

    const qx::secure_string station_pass("station pass");
    auto [kkpid, kparam, kkp] = qx::server_crypto::gen_kkp(station_pass);
    const std::string registration = R"({"action":1280,"data":{"records":[{"domainName":"ws-e2e","ip":"127.0.0.1","armKkpId":")" +
                                     b64(kkpid) + R"(","armKkp":")" + b64(kkp) + R"(","armKParam":")" + b64(kparam) +
                                     R"(","armPublicKey":")" + b64(qx::server_crypto::export_public_data(kkp)) + R"("}]}})";
    {
        qx::test_client::session agent(10s);
        agent.connect("127.0.0.1", agents_port_, workstation_key(), server);
        EXPECT_EQ(exchange(agent, registration), R"({"status":{"code":0}})");
        // The default station enrols, and nothing else.
        EXPECT_NE(exchange(agent, R"({"action":1281})").find(R"("error":{"code":14,)"), std::string::npos);
    }
    EXPECT_TRUE(eventually([&] { return audit().find("New workstation(ws-e2e) registered in the system") != std::string::npos; }))
        << audit();
    EXPECT_NE(audit().find("\"LOGIN\":\"" + qx::test_client::to_hex(kkpid) + "\""), std::string::npos);

    auto user = [&](const std::string& name, unsigned char id, const char* action, const std::string& extra) {
        const bytes uid(8, id);
        return std::string(R"({"action":)") + action + R"(,"data":{"records":[{"userName":")" + name + R"(","kkpId":")" +
               b64(uid) + R"(","kkp":")" + b64(bytes{1, id}) + R"(","kParam":")" + b64(bytes{2, id}) + R"(","kPublic":")" +
               b64(bytes{3, id}) + R"(","createKKPDate":"2025-01-02T03:04:05","expiresKKPDate":"2026-01-02T03:04:05")" +
               extra + "}]}}";
    };
    const auto station = qx::test_client::make_station_key(kkp, station_pass);
    {
        qx::test_client::session agent(10s);
        agent.connect("127.0.0.1", agents_port_, station, server);
        EXPECT_EQ(exchange(agent, user("alice", 0x41, "1282", "")), R"({"status":{"code":0}})");
        EXPECT_EQ(exchange(agent, R"({"action":1281})"), "{}");
        EXPECT_EQ(exchange(agent, user("alice", 0x42, "1285", R"(,"liveStatus":3)")), R"({"status":{"code":0}})");
        EXPECT_NE(exchange(agent, user("alice", 0x43, "1282", "")).find(R"("error":{"code":3,)"), std::string::npos);
    }
    EXPECT_TRUE(eventually([&] { return audit().find("New user(alice) registered in the system") != std::string::npos; }))
        << audit();

    // The outbox refuses the next reply at its commit; the handler's own commit stands.
    outbox_refuses(true);
    bytes pending;
    {
        qx::test_client::session agent(10s);
        agent.connect("127.0.0.1", agents_port_, station, server);
        const auto sent = agent.send_message(user("bob", 0x44, "1282", ""));
        ASSERT_TRUE(sent.preserved);
        pending = sent.message_id;
        EXPECT_TRUE(eventually([&] { return audit().find("New user(bob) registered in the system") != std::string::npos; }))
            << audit();
        EXPECT_TRUE(eventually([&] { return audit().find("not committed") != std::string::npos; })) << audit();
        EXPECT_FALSE(agent.request_mail().has_value());
    }
    ::kill(pid, SIGKILL);
    EXPECT_EQ(wait_exit(pid), -1);
    outbox_refuses(false);

    pid = start_daemon();
    {
        qx::test_client::session agent(10s);
        agent.connect("127.0.0.1", agents_port_, station, server);
        std::optional<qx::test_client::mail> reply;
        EXPECT_TRUE(eventually([&] { return (reply = agent.request_mail()).has_value(); }, 20s));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->message_id, pending);
        EXPECT_EQ(flat(reply->body), R"({"status":{"code":0}})");
        agent.confirm_mail(*reply);
        EXPECT_FALSE(agent.request_mail().has_value());
    }
    // One row for the user, whose enrolment ran twice.
    auto db = entities();
    auto bob = db->select(qx::db_select::user().kkpid(bytes(8, 0x44)));
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->username(), "bob");
    EXPECT_EQ(db->select_columns(qx::db_select::user().kkpid(bytes(8, 0x44))).size(), 1u);
    db.reset();
    EXPECT_EQ(stop(pid), 0);
}

// Resources from a console to a workstation's agent on the real daemon: the console makes a
// workstation resource from a template (278) and has it prepared (280); the agent fetches the
// prepare mail (1290) and reports the resource prepared (1286); the console applies it (279) and the
// agent fetches it. A user resource made from the template (273) and applied (275) reaches the
// user's workstation (1283), and the user becomes active.
TEST_P(daemon_test, resources_made_on_a_console_reach_the_workstations_agent) {
    enrol_admin_and_workstation();
    const pid_t pid = start_daemon();
    const bytes server = server_kparam();
    ASSERT_FALSE(server.empty());
    const std::string ok = "\"status\":{\"code\":0}";
    // An agent's message and its reply; no other mail may be waiting meanwhile.
    const auto ask = [&](qx::test_client::session& Session, const std::string& Body) {
        const auto sent = Session.send_message(Body);
        EXPECT_TRUE(sent.preserved);
        std::optional<qx::test_client::mail> reply;
        EXPECT_TRUE(eventually([&] { return (reply = Session.request_mail()).has_value(); })) << Body;
        if (!reply) return std::string();
        Session.confirm_mail(*reply);
        EXPECT_EQ(reply->message_id, sent.message_id) << reply->body;
        return flat(reply->body);
    };
    // The next mail the console's action left for the agent.
    const auto fetch = [&](qx::test_client::session& Session) {
        std::optional<qx::test_client::mail> mail;
        EXPECT_TRUE(eventually([&] { return (mail = Session.request_mail()).has_value(); }));
        if (!mail) return std::make_shared<qx::agent::message>();
        Session.confirm_mail(*mail);
        return qx::message_factory::deserialize<qx::agent::message>(bytes(mail->body.begin(), mail->body.end()));
    };

    // The workstation enrols through the default station, then enrols its user.
    const qx::secure_string ws_pass("ws pass"), user_pass("user pass");
    const auto [ws_id, ws_param, ws_kkp] = qx::server_crypto::gen_kkp(ws_pass);
    const auto [user_id, user_param, user_kkp] = qx::server_crypto::gen_kkp(user_pass);
    {
        qx::test_client::session agent(10s);
        agent.connect("127.0.0.1", agents_port_, workstation_key(), server);
        const std::string enrol = R"({"action":1280,"data":{"records":[{"domainName":"ws-res","ip":"127.0.0.1","armKkpId":")" +
                                  b64(ws_id) + R"(","armKkp":")" + b64(ws_kkp) + R"(","armKParam":")" + b64(ws_param) +
                                  R"(","armPublicKey":")" + b64(qx::server_crypto::export_public_data(ws_kkp)) + R"("}]}})";
        EXPECT_NE(ask(agent, enrol).find(ok), std::string::npos);
        agent.close();
    }
    qx::test_client::session ws(10s);
    ws.connect("127.0.0.1", agents_port_, qx::test_client::make_station_key(ws_kkp, ws_pass), server);
    EXPECT_NE(ask(ws, R"({"action":1282,"data":{"records":[{"userName":"alice","kkpId":")" + b64(user_id) + R"(","kkp":")" +
                          b64(user_kkp) + R"(","kParam":")" + b64(user_param) + R"(","kPublic":")" +
                          b64(qx::server_crypto::export_public_data(user_kkp)) +
                          R"(","createKKPDate":"2026-01-01","expiresKKPDate":"2027-01-01"}]}})")
                  .find(ok),
              std::string::npos);

    long long aw = 0, user = 0, tpl = 0;
    {
        auto db = entities();
        auto aw_row = db->select(qx::db_select::aw().station(ws_id));
        auto user_row = db->select(qx::db_select::user("alice", ws_id));
        ASSERT_TRUE(aw_row && user_row);
        aw = aw_row->id();
        user = user_row->id();
        qx::columns_type t{{"name", std::string("vault-tpl")}, {"algId", 7LL}, {"resType", 1L}, {"recType", 1L},
                           {"size", 64L}, {"fsType", 2L}, {"access", 1L}, {"folder", std::string("/srv")},
                           {"uuid", qx::uuid::generate()}, {"mountPoint", std::string("/mnt/vault")},
                           {"description", std::string("d")}, {"liveStatus", 1L}, {"preprequired", true}};
        tpl = db->insert(qx::db_insert::pattern().create(t));
    }

    qx::test_client::session console(10s);
    console.connect("127.0.0.1", console_port_, admin_key(), server);
    const auto command = [&](long Action, const std::string& Data) {
        const std::string text =
            console.command("{\"action\":" + std::to_string(Action) + ",\"actionId\":\"r\",\"data\":" + Data + "}");
        auto reply = qx::message_factory::deserialize<qx::manager::response>(bytes(text.begin(), text.end()));
        EXPECT_FALSE(reply->error.code.get_dirty()) << Action << ": " << text;
        return reply;
    };
    const std::string ids = "{\"ids\":[" + std::to_string(aw) + "]}";

    command(278, "{\"ids\":[" + std::to_string(aw) + "],\"templateId\":" + std::to_string(tpl) + ",\"name\":\"vault\"}");
    command(280, ids);
    auto prepare = fetch(ws);
    EXPECT_EQ(prepare->action.get(), 1290);
    std::vector<std::shared_ptr<qx::agent::aws_resource>> prepared;
    prepare->data.records >> prepared;
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0]->name.get(), "vault");
    EXPECT_EQ(prepared[0]->live_status.get(), 5);
    const qx::uuid vault = prepared[0]->uuid.get();

    // The agent has made the container and reports it prepared.
    prepared[0]->live_status = 6L;
    auto report = std::make_shared<qx::agent::message>();
    report->action = 1286L;
    report->data.records << prepared;
    const bytes report_body = qx::message_factory::serialize<qx::agent::message, false>(report);
    EXPECT_NE(ask(ws, std::string(report_body.begin(), report_body.end())).find(ok), std::string::npos);

    command(279, ids);
    auto apply = fetch(ws);
    EXPECT_EQ(apply->action.get(), 1286);
    std::vector<std::shared_ptr<qx::agent::aws_resource>> applied;
    apply->data.records >> applied;
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0]->uuid.get(), vault);
    EXPECT_EQ(applied[0]->live_status.get(), 6);

    // A user resource from the same template.
    command(273, "{\"ids\":[" + std::to_string(user) + "],\"templateId\":" + std::to_string(tpl) + "}");
    auto listed = command(272, "{\"ids\":[" + std::to_string(user) + "]}");
    std::vector<std::shared_ptr<qx::manager::resource>> mine;
    listed->data.records >> mine;
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]->name.get(), "vault-tpl");
    EXPECT_EQ(mine[0]->live_status.get(), 1);
    command(275, "{\"ids\":[" + std::to_string(mine[0]->id.get()) + "]}");
    auto given = fetch(ws);
    EXPECT_EQ(given->action.get(), 1283);
    std::vector<std::shared_ptr<qx::agent::user_resource>> theirs;
    given->data.records >> theirs;
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0]->user_name.get(), "alice");
    EXPECT_EQ(theirs[0]->uuid.get(), mine[0]->uuid.get());
    EXPECT_EQ(theirs[0]->mount_point.get(), "/mnt/vault");
    EXPECT_FALSE(ws.request_mail().has_value());
    console.close();
    ws.close();

    EXPECT_EQ(entities()->select(qx::db_select::user(user))->get<long>("liveStatus"), 3);
    EXPECT_TRUE(eventually([&] {
        const std::string a = audit();
        return a.find("Preparing the resource 'vault'") != std::string::npos &&
               a.find("Applied user resources:" + mine[0]->uuid.get().to_string()) != std::string::npos;
    })) << audit();
    EXPECT_EQ(stop(pid), 0);
}

// A commit that the back end refuses (a deferred reference that a trigger on Table breaks, which
// is checked only at COMMIT), and the same tables once the check is gone.
void refuse_commits(const qx::entities_db_ptr& Db, bool Pg, const std::string& Table, const std::string& When) {
    Db->execute(
        "CREATE TABLE probe_parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE probe (x INTEGER REFERENCES probe_parent(id) DEFERRABLE INITIALLY DEFERRED);");
    const std::string when = When.empty() ? std::string() : " WHEN (" + When + ")";
    Db->execute(Pg ? "CREATE FUNCTION refuse_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                     "INSERT INTO probe VALUES (42); RETURN NEW; END $$; CREATE TRIGGER refuse_commit "
                     "AFTER INSERT ON " + Table + " FOR EACH ROW" + when + " EXECUTE FUNCTION refuse_commit();"
                   : "CREATE TRIGGER refuse_commit AFTER INSERT ON " + Table + when +
                         " BEGIN INSERT INTO probe VALUES (42); END;");
}
void allow_commits(const qx::entities_db_ptr& Db, bool Pg) {
    Db->execute(Pg ? "DROP FUNCTION refuse_commit() CASCADE; DROP TABLE probe; DROP TABLE probe_parent;"
                   : "DROP TRIGGER refuse_commit; DROP TABLE probe; DROP TABLE probe_parent;");
}

// A refused commit of the "!Server" rows ends the start with status 1 and leaves no password file
// behind; the next start, once the check is gone, makes the key state as on any first start.
TEST_P(daemon_test, a_failed_commit_of_the_server_rows_leaves_no_password_file) {
    enrol_admin_and_workstation();  // the schema exists now
    refuse_commits(entities(), pg(), "users", "NEW.UserName = '!Server'");
    std::string out;
    EXPECT_EQ(run_once({}, &out), 1) << out;
    EXPECT_NE(out.find("The server key container is not stored: Database:The transaction is not committed"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(serverkey()));
    for (const auto& entry : fs::directory_iterator(fs::path(serverkey()).parent_path()))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
    EXPECT_TRUE(server_kparam().empty());

    allow_commits(entities(), pg());
    const pid_t pid = start_daemon();
    EXPECT_EQ(slurp(serverkey()).size(), qx::server_crypto::password_length);
    EXPECT_FALSE(server_kparam().empty());
    EXPECT_EQ(stop(pid), 0);
}

// A refused commit of the agents' policy ends the start with status 1 and stores no policy; the
// server's key state, committed before it, is kept, and the next start stores the policy.
TEST_P(daemon_test, a_failed_commit_of_the_policy_ends_the_start) {
    enrol_admin_and_workstation();
    refuse_commits(entities(), pg(), "aws_config", "");
    std::string out;
    EXPECT_EQ(run_once({}, &out), 1) << out;
    EXPECT_NE(out.find("The agents' configuration policy is not stored: Database:The transaction is not committed"),
              std::string::npos)
        << out;
    EXPECT_FALSE(entities()->select(qx::db_select::agents_config()));
    const std::string password = slurp(serverkey());
    EXPECT_EQ(password.size(), qx::server_crypto::password_length);

    allow_commits(entities(), pg());
    const pid_t pid = start_daemon();
    auto policy = entities()->select(qx::db_select::agents_config());
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->get<std::string>("policy"), slurp(source_path("data/agents-policy.json")));
    EXPECT_EQ(slurp(serverkey()), password);
    EXPECT_EQ(stop(pid), 0);
}

// What does not depend on the back end runs on SQLite only.
class daemon_sqlite_test : public daemon_test {};
INSTANTIATE_TEST_SUITE_P(sqlite, daemon_sqlite_test, ::testing::Values(backend{"sqlite"}),
                         backend_name);

TEST_P(daemon_sqlite_test, signals_stop_in_order_or_are_logged) {
    pid_t pid = start_daemon();
    ASSERT_TRUE(log_has("---Statistics---")) << slurp(log_file());
    EXPECT_NE(slurp(log_file()).find("Max open handles: current"), std::string::npos);
    // Every other thread blocks the signals that the main thread takes with sigwait (which unblocks
    // them for the main thread while it waits), and SIGPIPE is ignored: a peer gone while we write
    // must not end the server.
    const auto mask = [](const std::string& Status, const std::string& Field) {
        const std::size_t at = Status.find(Field + ":\t");
        return at == std::string::npos ? 0ull : std::stoull(Status.substr(at + Field.size() + 2, 16), nullptr, 16);
    };
    const auto bit = [](int Signal) { return 1ull << (Signal - 1); };
    int threads = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const std::string status = slurp((task.path() / "status").string());
        if (task.path().filename() == std::to_string(pid)) continue;
        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM})
            EXPECT_NE(mask(status, "SigBlk") & bit(signal), 0ull) << task.path() << " " << signal;
        EXPECT_NE(mask(status, "SigIgn") & bit(SIGPIPE), 0ull) << task.path();
        ++threads;
    }
    EXPECT_GT(threads, 4);  // the main thread, the pools' workers and the socket services'
    ::kill(pid, SIGPIPE);
    for (int signal : {SIGQUIT, SIGALRM}) {
        ::kill(pid, signal);
        EXPECT_TRUE(log_has("Signal " + std::to_string(signal))) << signal;
        EXPECT_TRUE(alive(pid));
        EXPECT_TRUE(port_open(agents_port_));
    }
    EXPECT_EQ(last_run_log().find("Signal 13"), std::string::npos);
    EXPECT_EQ(stop(pid, SIGTERM), 0);

    // Started with SIGQUIT and SIGHUP ignored (as under nohup), they stay ignored: nothing is
    // logged, the server goes on.
    set_.ignored = {SIGQUIT, SIGHUP};
    pid = start_daemon();
    ::kill(pid, SIGHUP);
    ::kill(pid, SIGQUIT);
    ::kill(pid, SIGALRM);
    // This run's lines: after its start line, before any "QXLSd end".
    const auto this_run = [&] {
        const std::string log = last_run_log();
        return log.find("QXLSd end") == std::string::npos ? log : std::string();
    };
    ASSERT_TRUE(eventually([&] { return this_run().find("Signal 14") != std::string::npos; })) << last_run_log();
    EXPECT_EQ(this_run().find("Signal 3"), std::string::npos) << last_run_log();
    EXPECT_EQ(this_run().find("Signal 1: stopping"), std::string::npos) << last_run_log();
    EXPECT_TRUE(alive(pid));
    EXPECT_TRUE(port_open(agents_port_));
    EXPECT_EQ(stop(pid, SIGTERM), 0);
    set_.ignored.clear();

    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        pid = start_daemon();
        EXPECT_EQ(stop(pid, signal), 0) << signal;
        std::string log = slurp(log_file());
        while (!log.empty() && log.back() == '\n') log.pop_back();
        const std::size_t last = log.rfind('\n');
        EXPECT_NE(log.substr(last == std::string::npos ? 0 : last + 1).find("QXLSd end"), std::string::npos)
            << signal << "\n" << log;
        EXPECT_FALSE(port_open(agents_port_));
    }
}

TEST_P(daemon_sqlite_test, an_inactive_port_stays_closed) {
    set_.agents_active = false;
    pid_t pid = start_daemon();
    EXPECT_TRUE(port_open(console_port_));
    EXPECT_FALSE(port_open(agents_port_));
    EXPECT_EQ(stop(pid), 0);
    set_.agents_active = true;
    set_.console_active = false;
    pid = start_daemon();
    EXPECT_FALSE(port_open(console_port_));
    EXPECT_EQ(stop(pid), 0);
    // Neither channel: the server still runs until it is stopped.
    set_.agents_active = false;
    pid = start_daemon();
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(stop(pid), 0);
}

TEST_P(daemon_sqlite_test, start_up_failures_end_with_status_1_and_a_reason) {
    struct row {
        const char* what;
        std::function<void(settings&)> change;
        std::string output;  // expected in standard output
    };
    const std::string empty_policy = dir_.file("empty-policy.json");
    std::ofstream(empty_policy).close();
    const std::string not_a_folder = dir_.file("plain-file");
    std::ofstream(not_a_folder).close();
    const std::vector<row> rows = {
        {"serverkey empty", [](settings& s) { s.serverkey_empty = true; }, "The file is serverkey is not found"},
        {"pool_thread not a number", [](settings& s) { s.pool_thread = "\"two\""; }, "pool_thread"},
        {"pool_thread 0", [](settings& s) { s.pool_thread = "0"; }, "must be at least 1"},
        {"empty policy file", [&](settings& s) { s.policy_file = empty_policy; }, "The file is agents config is not found"},
        {"missing policy file", [&](settings& s) { s.policy_file = dir_.file("none.json"); }, "No such file"},
        {"missing policy file with '%' in its name", [&](settings& s) { s.policy_file = dir_.file("none-100%%.json"); },
         "No such file or directory: " + dir_.file("none-100%%.json")},
        {"entities database cannot be opened", [&](settings& s) { s.entities_file = not_a_folder + "/entities.db"; },
         "Not a directory"},
        {"console setting of the wrong kind", [](settings& s) { s.console_extra = ", \"rwbuffer\": \"10\""; },
         "The key \"rwbuffer\" of the configuration section \"transport.managersocket\" must be a number, not a text"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        set_ = settings{};
        r.change(set_);
        std::string out;
        EXPECT_EQ(run_once({}, &out), 1) << out;
        EXPECT_NE(out.find(r.output), std::string::npos) << out;
        // The reason is in the text log too, written out before it closed with its last line.
        const std::string log = last_run_log();
        EXPECT_NE(log.find("QXLSd stops on a failure: "), std::string::npos) << log;
        EXPECT_NE(log.find(r.output, log.find("QXLSd stops on a failure: ")), std::string::npos) << log;
        EXPECT_NE(log.find("QXLSd end"), std::string::npos) << log;
        fs::remove_all(dir_.path() / "db");
    }
    set_ = settings{};

    // The password file must be a private regular file of the server's user.
    pid_t pid = start_daemon();
    EXPECT_EQ(stop(pid), 0);
    const std::string key = serverkey();
    const std::string saved = slurp(key);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::string out;
    EXPECT_EQ(run_once({}, &out), 1);
    EXPECT_NE(out.find("make it 0600"), std::string::npos) << out;
    fs::remove(key);
    fs::create_symlink(dir_.file("elsewhere"), key);
    EXPECT_EQ(run_once({}, &out), 1);
    EXPECT_NE(out.find("is not a regular file"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir_.file("elsewhere")));
    fs::remove(key);
    {
        std::ofstream(key) << saved;
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
    ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
    EXPECT_EQ(run_once({}, &out), 1);
    EXPECT_NE(out.find("belongs to user 65534, not to the server's user 0"), std::string::npos) << out;
    ASSERT_EQ(::chown(key.c_str(), 0, 0), 0);
    EXPECT_EQ(slurp(key), saved);

    // One daemon per configuration: a second start fails at once and leaves the first alone.
    pid = start_daemon();
    EXPECT_EQ(run_once({}, &out), 1);
    EXPECT_NE(out.find("Another qxlsd already runs"), std::string::npos) << out;
    EXPECT_TRUE(alive(pid));
    EXPECT_TRUE(port_open(agents_port_));
    EXPECT_EQ(stop(pid), 0);

    // A port in use: what was started is closed in order, the reason is logged, status 1.
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(console_port_);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    EXPECT_EQ(run_once({}, &out), 1) << out;
    ::close(blocker);
    const std::string log = last_run_log();
    EXPECT_NE(log.find("QXLSd stops on a failure"), std::string::npos) << log;
    EXPECT_NE(log.find("QXLSd end"), std::string::npos) << log;
    EXPECT_LT(log.find("QXLSd stops on a failure"), log.find("QXLSd end"));

    // The "!Server" rows without their key container: the start stops and says what to restore.
    {
        auto db = entities();
        auto auth = db->select(qx::db_select::auth().username("!Server"));
        ASSERT_TRUE(auth);
        db->execute("UPDATE auth SET AuthKKP = NULL WHERE AuthID = " + std::to_string(auth->id()));
    }
    EXPECT_EQ(run_once({}, &out), 1) << out;
    EXPECT_NE(out.find("has no key container in the entity database"), std::string::npos) << out;
    EXPECT_EQ(slurp(key), saved);
}

}  // namespace
