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
#include <string>
#include <thread>
#include <vector>

#include "libcommon/core/array_archive.h"
#include "libcommon/core/message_storage.h"
#include "libcommon/ext/cryptoplugin.h"
#include "qxlinuxserver/core/entities_db.h"
#include "qxlinuxserver/core/server_crypto.h"
#include "qxlinuxserver/queues/storage.h"
#include "tests/client/admin_file.h"
#include "tests/client/key_file.h"
#include "tests/client/session.h"
#include "tests/qxlinuxserver/core/db/pg_database.h"
#include "tests/support/daemon_process.h"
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

// A free TCP port on loopback, as the kernel hands one out.
std::uint16_t free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(s);
    return ntohs(a.sin_port);
}

bool port_open(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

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
        return std::string("{\"connector\": \"") + GetParam().name + "\", \"" + (pg() ? "connection" : "filename") +
               "\": \"" + connection(store) + "\", \"schemedb\": \"" +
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
               ", \"managersocket\": " + port(set_.console_active, console_port_, "") + "}}";
    }

    // Starts qxlsd with Args in its own namespace; its standard output and error go to a file.
    pid_t spawn(const std::vector<std::string>& Args) {
        ++runs_;
        last_output_ = dir_.file("run" + std::to_string(runs_) + ".out");
        qx::test::daemon_options o{QX_TEST_QXLSD, Args, config(), (dir_.path() / "ns").string(), dir_.file("log.sock"),
                                   last_output_, {"QX_AUTH_PASS=" + std::string(admin_pass)}};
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
    pid_t start_daemon() {
        const pid_t pid = spawn({});
        running_.push_back(pid);
        const bool up = eventually([&] {
            if (!alive(pid)) return true;
            return (!set_.agents_active || port_open(agents_port_)) && (!set_.console_active || port_open(console_port_));
        });
        EXPECT_TRUE(up && alive(pid)) << "qxlsd did not come up: " << slurp(last_output_) << "\n" << slurp(log_file());
        return pid;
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
    std::string flat = reply;
    flat.erase(std::remove_if(flat.begin(), flat.end(), [](unsigned char c) { return std::isspace(c); }), flat.end());
    EXPECT_NE(flat.find("\"error\":{\"code\":10,"), std::string::npos) << reply;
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

// Restart after kill -9: the inbox rows left are handed to their stations before the agents' port
// listens, and mail still in the outbox is offered to its agent.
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
    const auto b64 = [](const bytes& Value) { return qx::base64_encode(Value); };
    // One request and its reply, with the blanks of the reply's JSON taken out.
    const auto ask = [&](qx::test_client::session& Session, const std::string& Body) {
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
        reply.erase(std::remove_if(reply.begin(), reply.end(), [](unsigned char c) { return std::isspace(c); }),
                    reply.end());
        return reply;
    };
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
        EXPECT_NE(ask(agent, request(1280, records(enrolment(ws_id, ws_param, ws_kkp, "ws-e2e")))).find(ok),
                  std::string::npos);
        EXPECT_NE(ask(agent, request(1000, records(enrolment(afs_id, afs_param, afs_kkp, "afs-e2e")))).find(ok),
                  std::string::npos);
        agent.close();
    }

    const std::string user_res = "55555555-0000-4000-8000-000000000001";
    const std::string ws_res = "55555555-0000-4000-8000-000000000002";
    const std::string afs_res = "55555555-0000-4000-8000-000000000003";
    {
        qx::test_client::session ws(10s);
        ws.connect("127.0.0.1", agents_port_, qx::test_client::make_station_key(ws_kkp, ws_pass), server);
        EXPECT_NE(ask(ws, request(1282, records("{\"userName\":\"alice\",\"kkpId\":\"" + b64(user_id) + "\",\"kkp\":\"" +
                                                b64(user_kkp) + "\",\"kParam\":\"" + b64(user_param) +
                                                "\",\"kPublic\":\"" +
                                                b64(qx::server_crypto::export_public_data(user_kkp)) +
                                                "\",\"createKKPDate\":\"2026-01-01\",\"expiresKKPDate\":\"2027-01-01\"}")))
                      .find(ok),
                  std::string::npos);
        EXPECT_NE(ask(ws, request(1283, records("{\"uuid\":\"" + user_res +
                                                "\",\"userName\":\"alice\",\"name\":\"docs\",\"mountPoint\":\"/home/"
                                                "alice/docs\",\"size\":64}")))
                      .find(ok),
                  std::string::npos);
        EXPECT_NE(ask(ws, request(1286, records("{\"uuid\":\"" + ws_res + "\",\"name\":\"shared\",\"templateId\":0}")))
                      .find(ok),
                  std::string::npos);
        EXPECT_NE(ask(ws, request(1284, records("{\"uuid\":\"" + user_res + "\",\"cipherKey\":\"AQID\"}"))).find(ok),
                  std::string::npos);
        const std::string read = ask(ws, request(1294, "\"uuid\":\"" + user_res + "\""));
        EXPECT_NE(read.find("\"mountPoint\":\"/home/alice/docs\""), std::string::npos) << read;
        EXPECT_NE(read.find("\"name\":\"docs\""), std::string::npos) << read;
        EXPECT_EQ(ask(ws, request(1287, records("{\"uuid\":\"55555555-0000-4000-8000-000000000009\",\"userName\":"
                                                "\"alice\",\"text\":\"mounted\",\"eventType\":1,\"state\":0}"))),
                  "{}");
        EXPECT_EQ(ask(ws, request(1289, records("{\"diagStatus\":\"ok\",\"diagListing\":\"all good\"}"))), "{}");
        EXPECT_NE(ask(ws, request(1, "")).find("\"name\":\"system\""), std::string::npos);
        EXPECT_NE(ask(ws, request(1299, "\"uuid\":\"" + user_res + "\"")).find(refused), std::string::npos);
        ws.close();
    }
    {
        qx::test_client::session afs(10s);
        afs.connect("127.0.0.1", agents_port_, qx::test_client::make_station_key(afs_kkp, afs_pass), server);
        EXPECT_NE(ask(afs, request(1001, records("{\"uuid\":\"" + afs_res + "\",\"name\":\"vault\"}"))).find(ok),
                  std::string::npos);
        EXPECT_NE(ask(afs, request(1300, records("{\"uuid\":\"" + afs_res + "\",\"cipherKeyKkp\":\"BAUG\"}"))).find(ok),
                  std::string::npos);
        const std::string key = ask(afs, request(1299, "\"uuid\":\"" + afs_res + "\""));
        EXPECT_NE(key.find("\"cipherKeyKkp\":\"BAUG\""), std::string::npos) << key;
        EXPECT_NE(ask(afs, request(1299, "\"uuid\":\"" + user_res + "\"")).find(refused), std::string::npos);
        EXPECT_NE(ask(afs, request(1283, records("{\"uuid\":\"" + user_res + "\"}"))).find(refused), std::string::npos);
        afs.close();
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

// An agent's enrolment end to end: the "!Agents" container enrols the workstation's own, which then
// connects, enrols a user and keeps alive; every reply is read from the outbox. A reply whose
// storing failed after its handler committed (the outbox refuses it, then kill -9) is answered
// exactly once after the restart.
TEST_P(daemon_test, an_agent_enrols_its_workstation_and_users_and_reads_every_reply) {
    enrol_admin_and_workstation();
    pid_t pid = start_daemon();
    const bytes server = server_kparam();
    ASSERT_FALSE(server.empty());
    auto b64 = [](const bytes& v) {
        gchar* t = g_base64_encode(v.data(), v.size());
        std::string out(t);
        g_free(t);
        return out;
    };
    auto flat = [](std::string text) {
        text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
        return text;
    };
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
    {
        auto messages = std::make_shared<qx::entities_db>(GetParam().name, connection("messages"));
        messages->open();
        messages->execute(
            "CREATE TABLE probe_parent (id INTEGER PRIMARY KEY);"
            "CREATE TABLE probe (x INTEGER REFERENCES probe_parent(id) DEFERRABLE INITIALLY DEFERRED);");
        messages->execute(pg() ? "CREATE FUNCTION probe_mail() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO "
                                 "probe VALUES (42); RETURN NEW; END $$; CREATE TRIGGER probe_mail AFTER INSERT ON "
                                 "messages_mail FOR EACH ROW EXECUTE FUNCTION probe_mail();"
                               : "CREATE TRIGGER probe_mail AFTER INSERT ON messages_mail BEGIN INSERT INTO probe VALUES "
                                 "(42); END;");
    }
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
    {
        auto messages = std::make_shared<qx::entities_db>(GetParam().name, connection("messages"));
        messages->open();
        messages->execute(pg() ? "DROP FUNCTION probe_mail() CASCADE; DROP TABLE probe; DROP TABLE probe_parent;"
                               : "DROP TRIGGER probe_mail; DROP TABLE probe; DROP TABLE probe_parent;");
    }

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

// A commit of the "!Server" rows that fails (here a deferred reference that a trigger breaks, which
// the back end refuses only at COMMIT) ends the start with status 1 and leaves no password file
// behind; the next start, once the check is gone, makes the key state as on any first start.
TEST_P(daemon_test, a_failed_commit_of_the_server_rows_leaves_no_password_file) {
    enrol_admin_and_workstation();  // the schema exists now
    {
        auto entities = std::make_shared<qx::entities_db>(GetParam().name, connection("entities"));
        entities->open();
        entities->execute(
            "CREATE TABLE probe_parent (id INTEGER PRIMARY KEY);"
            "CREATE TABLE probe (x INTEGER REFERENCES probe_parent(id) DEFERRABLE INITIALLY DEFERRED);");
        entities->execute(pg() ? "CREATE FUNCTION refuse_server() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                                 "INSERT INTO probe VALUES (42); RETURN NEW; END $$; CREATE TRIGGER refuse_server "
                                 "AFTER INSERT ON users FOR EACH ROW WHEN (NEW.UserName = '!Server') EXECUTE "
                                 "FUNCTION refuse_server();"
                               : "CREATE TRIGGER refuse_server AFTER INSERT ON users WHEN NEW.UserName = '!Server' "
                                 "BEGIN INSERT INTO probe VALUES (42); END;");
    }
    std::string out;
    EXPECT_EQ(run_once({}, &out), 1) << out;
    EXPECT_NE(out.find("The transaction is not committed"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(serverkey()));
    for (const auto& entry : fs::directory_iterator(fs::path(serverkey()).parent_path()))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
    EXPECT_TRUE(server_kparam().empty());

    {
        auto entities = std::make_shared<qx::entities_db>(GetParam().name, connection("entities"));
        entities->open();
        entities->execute(pg() ? "DROP FUNCTION refuse_server() CASCADE; DROP TABLE probe; DROP TABLE probe_parent;"
                               : "DROP TRIGGER refuse_server; DROP TABLE probe; DROP TABLE probe_parent;");
    }
    const pid_t pid = start_daemon();
    EXPECT_EQ(slurp(serverkey()).size(), qx::server_crypto::password_length);
    EXPECT_FALSE(server_kparam().empty());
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
    for (int signal : {SIGQUIT, SIGALRM}) {
        ::kill(pid, signal);
        EXPECT_TRUE(log_has("Signal " + std::to_string(signal))) << signal;
        EXPECT_TRUE(alive(pid));
        EXPECT_TRUE(port_open(agents_port_));
    }
    EXPECT_EQ(stop(pid, SIGTERM), 0);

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
    std::this_thread::sleep_for(300ms);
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
    const std::vector<row> rows = {
        {"serverkey empty", [](settings& s) { s.serverkey_empty = true; }, "The file is serverkey is not found"},
        {"pool_thread not a number", [](settings& s) { s.pool_thread = "\"two\""; }, "pool_thread"},
        {"pool_thread 0", [](settings& s) { s.pool_thread = "0"; }, "must be at least 1"},
        {"empty policy file", [&](settings& s) { s.policy_file = empty_policy; }, "The file is agents config is not found"},
        {"missing policy file", [&](settings& s) { s.policy_file = dir_.file("none.json"); }, "No such file"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        set_ = settings{};
        r.change(set_);
        std::string out;
        EXPECT_EQ(run_once({}, &out), 1) << out;
        EXPECT_NE(out.find(r.output), std::string::npos) << out;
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
}

}  // namespace
