// A reconnect storm against the real qxlsd: N enrolled agents (1,000 unless QX_STORM_CLIENTS
// says otherwise) that completed an exchange disconnect at once and reconnect together offering
// their stored session keys, then the same N reconnect without keys and need a fresh exchange.
// Each client is served when its first message is confirmed; the clients run in QX_STORM_PROCESSES
// processes (8 unless set), as agents each have their own. Reported: the time until all are
// served, and the server's CPU time per handshake (from /proc/PID/stat) beside the plug-in's own
// cost of one exchange, both sides in one thread, measured in the same run. Runs as root: the
// daemon gets a private mount namespace with its own /etc/qxlsd.conf, as in the tests. Its stores
// live on tmpfs unless QX_BENCH_DIR names another folder.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/pool_vantora.h"
#include "libcommon/ext/socket_connector.h"
#include "qxlinuxserver/core/entities_db.h"
#include "qxlinuxserver/core/server_crypto.h"
#include "tests/client/key_file.h"
#include "tests/client/session.h"
#include "tests/support/daemon_process.h"
#include "tests/support/loopback.h"
#include "tests/support/source_path.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qx::bytes;

constexpr const char* station_pass = "storm station pass";

std::size_t clients_wanted() {
    const char* text = std::getenv("QX_STORM_CLIENTS");
    const long n = text ? std::strtol(text, nullptr, 10) : 0;
    return n > 0 ? static_cast<std::size_t>(n) : 1000;
}

std::uint16_t free_port() {
    std::uint16_t port = 0;
    const int s = qx::test::loopback_listener(1, port);
    if (s >= 0) ::close(s);
    return port;
}

bool port_open(std::uint16_t port) { return qx::test::loopback_port_open(port); }

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < text.size()) {
        const std::size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // Fields 14 and 15 of the file; the list starts at field 3.
    if (fields.size() < 13) return 0;
    return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct figures {
    double exchange = 0;        // seconds per exchange, both sides, in the plug-in
    double resumed_wall = 0;    // seconds until all resuming clients were served
    double resumed_cpu = 0;     // server CPU seconds per resumed handshake
    double fresh_wall = 0;
    double fresh_cpu = 0;
    std::size_t resumed_failed = 0;
    std::size_t fresh_failed = 0;
    std::size_t clients = 0;
};
figures results;

class storm {
public:
    storm() {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        std::filesystem::create_directories(dir_.path() / "ns");
        port_ = free_port();
        pid_ = qx::test::spawn_daemon({QX_BENCH_QXLSD, {}, config(), (dir_.path() / "ns").string(), "", dir_.file("qxlsd.out")});
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!port_open(port_) && qx::test::daemon_alive(pid_) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        db_ = std::make_shared<qx::entities_db>("sqlite", dir_.file("db/entities.db"));
        db_->open();
        auto server = db_->select(qx::db_select::auth().username("!Server"));
        if (server) {
            auto keys = db_->select(qx::db_select::auth().kkpid(server->kkpid()));
            if (keys) server_kparam_ = keys->kparam();
        }
    }
    ~storm() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            qx::test::wait_daemon(pid_, 60s);
        }
    }
    storm(const storm&) = delete;
    storm& operator=(const storm&) = delete;

    // The daemon's log lines naming a failure, counted by text (after the time stamp).
    void report_failures() const {
        ::kill(pid_, SIGQUIT);  // nothing changes; the lines written so far reach the file
        std::this_thread::sleep_for(7s);
        std::ifstream in(dir_.file("qxlsd.log"));
        std::map<std::string, int> seen;
        for (std::string line; std::getline(in, line);) {
            const std::size_t at = line.find("] ");
            const std::string text = at == std::string::npos ? line : line.substr(at + 2);
            if (text.find("rror") != std::string::npos || text.find("xception") != std::string::npos ||
                text.find("limit") != std::string::npos)
                ++seen[text.substr(0, 160)];
        }
        for (const auto& [text, count] : seen) std::fprintf(stderr, "daemon log, %d x: %s\n", count, text.c_str());
    }

    bool up() const { return !server_kparam_.empty() && qx::test::daemon_alive(pid_); }
    pid_t pid() const { return pid_; }

    // N enrolled workstations, each with its own container.
    void enrol(std::size_t N) {
        const qx::secure_string password(station_pass);
        qx::trans_guard guard(db_);
        for (std::size_t i = 0; i < N; ++i) {
            auto [kkpid, kparam, kkp] = qx::server_crypto::gen_kkp(password);
            const auto auth_id = db_->insert(qx::db_insert::auth().create(
                qx::storage_row::auth().kkp(kkp).kkpid(kkpid).kparam(kparam).publickey(qx::server_crypto::export_public_data(kkp))));
            db_->insert(qx::db_insert::aw().create(qx::storage_row::aw()
                                                       .hostname("storm" + std::to_string(i))
                                                       .ip("127.0.0.1")
                                                       .livestatus(3)
                                                       .rectype(1)
                                                       .authid(auth_id)));
            keys_.push_back(qx::test_client::make_station_key(kkp, password));
        }
        guard.commit();
        sessions_.resize(N);
    }

    struct outcome {
        double wall = 0;         // seconds until the last client was done
        std::size_t failed = 0;  // clients not served
    };

    // Clients From..To connect together (offering their keys when Resume) and send one message
    // each; served when it is confirmed.
    outcome wave(bool Resume, std::size_t From = 0, std::size_t To = 0) {
        if (To == 0) To = keys_.size();
        const std::size_t n = To - From;
        std::barrier start(static_cast<std::ptrdiff_t>(n + 1));
        std::atomic<std::size_t> failed{0};
        std::vector<std::thread> threads;
        threads.reserve(n);
        for (std::size_t i = From; i < To; ++i) {
            threads.emplace_back([&, i] {
                bytes key = Resume ? sessions_[i] : bytes{};
                start.arrive_and_wait();
                try {
                    qx::test_client::session s(60s);
                    s.connect("127.0.0.1", port_, keys_[i], server_kparam_, key);
                    if (!s.send_message(R"({"action":1,"actionId":1,"data":{}})").preserved) ++failed;
                    sessions_[i] = s.session_key();
                    s.close();
                } catch (const std::exception& e) {
                    if (failed++ == 0) std::fprintf(stderr, "storm client: %s\n", e.what());
                }
            });
        }
        start.arrive_and_wait();
        const auto begin = std::chrono::steady_clock::now();
        for (auto& t : threads) t.join();
        return {std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), failed.load()};
    }

private:
    std::string config() const {
        auto section = [this](const std::string& store) {
            return "{\"connector\": \"sqlite\", \"filename\": \"" + dir_.file("db/" + store + ".db") + "\", \"schemedb\": \"" +
                   qx::test::source_path("data/ddl/sqlite/" + store + ".sql") + "\"}";
        };
        std::string database = section("entities");
        database.insert(database.size() - 1,
                        ", \"agents_config\": \"" + qx::test::source_path("data/agents-policy.json") + "\"");
        return "{\"core\": {\"pool_thread\": 2, \"pool_vantora\": 2, \"log\": \"" + dir_.file("qxlsd.log") +
               "\", \"serverkey\": \"" + dir_.file("db/server.pass") + "\"}, \"database\": " + database +
               ", \"events\": " + section("events") +
               ", \"transport\": {\"agentsocket\": {\"active\": true, \"interface\": \"127.0.0.1\", \"port\": " +
               std::to_string(port_) + ", \"pool_thread\": 2, \"backlog\": 1024, \"database\": " + section("messages") +
               "}, \"managersocket\": {\"active\": false}}}";
    }

    // The stores on tmpfs unless QX_BENCH_DIR names another folder: every fresh exchange commits
    // its new session key, and on a shared disk the fsync of those commits is what is measured.
    static std::string place() {
        const char* dir = std::getenv("QX_BENCH_DIR");
        const std::string base = dir && *dir ? dir : std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        return base + "/qxstorm-";
    }
    qx::test::temp_dir dir_{place()};
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    qx::entities_db_ptr db_;
    bytes server_kparam_;
    std::vector<qx::test_client::station_key> keys_;
    std::vector<bytes> sessions_;
};

// The clients spread over processes of their own, as agents are: a process's plug-in calls are
// serialised by its crypto binding, so clients in one process would measure that process rather
// than the server. Each process keeps the session keys of its share between waves.
class client_processes {
public:
    client_processes(storm& S, std::size_t N, std::size_t Processes) {
        const std::size_t per = (N + Processes - 1) / Processes;
        for (std::size_t from = 0; from < N; from += per) {
            const std::size_t to = std::min(N, from + per);
            int command[2], reply[2];
            if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(reply, O_CLOEXEC) != 0) return;
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(command[1]);
                ::close(reply[0]);
                char c = 0;
                while (::read(command[0], &c, 1) == 1 && c != 'q') {
                    std::uint64_t failed = 0;
                    if (c == 'f') {
                        // First contact in small groups: every client runs an exchange, keeps its key.
                        for (std::size_t at = from; at < to; at += 25) failed += S.wave(false, at, std::min(to, at + 25)).failed;
                    } else {
                        failed = S.wave(c == 'r', from, to).failed;
                    }
                    if (::write(reply[1], &failed, sizeof failed) != sizeof failed) break;
                }
                ::_exit(0);
            }
            ::close(command[0]);
            ::close(reply[1]);
            children_.push_back({pid, command[1], reply[0]});
        }
    }
    ~client_processes() {
        for (const auto& c : children_) {
            (void)!::write(c.command, "q", 1);
            ::close(c.command);
            ::close(c.reply);
            ::waitpid(c.pid, nullptr, 0);
        }
    }
    client_processes(const client_processes&) = delete;
    client_processes& operator=(const client_processes&) = delete;

    // 'f' first contact, 'r' all resume together, 'n' all run a fresh exchange together.
    storm::outcome run(char Command) {
        const auto begin = std::chrono::steady_clock::now();
        for (const auto& c : children_) (void)!::write(c.command, &Command, 1);
        storm::outcome out;
        for (const auto& c : children_) {
            std::uint64_t failed = 0;
            if (::read(c.reply, &failed, sizeof failed) != sizeof failed) failed = 1;
            out.failed += failed;
        }
        out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        return out;
    }

private:
    struct child {
        pid_t pid;
        int command;
        int reply;
    };
    std::vector<child> children_;
};

std::size_t processes_wanted() {
    const char* text = std::getenv("QX_STORM_PROCESSES");
    const long n = text ? std::strtol(text, nullptr, 10) : 0;
    return n > 0 ? static_cast<std::size_t>(n) : 8;
}

// Both sides of one exchange in this thread, as a handshake runs them: the plug-in's own cost.
double exchange_seconds(int Rounds) {
    const qx::secure_string server_pass("bench server password");
    auto [skkpid, skparam, skkp] = qx::server_crypto::gen_kkp(server_pass);
    auto [ckkpid, ckparam, ckkp] = qx::server_crypto::gen_kkp(qx::secure_string(station_pass));
    auto main_pool = std::make_shared<qx::thread_pool>();
    main_pool->start(1);
    auto pool = std::make_shared<qx::pool_vantora>();
    pool->init(main_pool, skkp, server_pass, 8);
    pool->wait_refill(30000ms);
    const qx::basecrypt_ptr context = qx::crypto::build_context();
    const qx::auth_pass password = station_pass;
    std::chrono::steady_clock::duration spent{};
    for (int i = 0; i < Rounds; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        auto server_dh = pool->get_diffyhellman();
        DiffieHellman client(qx::crypto::get_lib()->libHandle, context->get_cryptoContext(), DiffieHellmanAlgDef::Vantora, true);
        std::int32_t error = 0;
        {
            auto lock = qx::crypto::lock_operations();
            client.init();
            client.DiffieHellman_importByPass(client.diffHellInst, ckkp.data(), static_cast<std::uint32_t>(ckkp.size()),
                                              password->c_str(), &error);
            client.DiffieHellman_setAdditionalPrivateParams(client.diffHellInst, skparam.data(),
                                                            static_cast<std::uint32_t>(skparam.size()), &error);
            server_dh->DiffieHellman_setAdditionalPrivateParams(server_dh->diffHellInst, ckparam.data(),
                                                                static_cast<std::uint32_t>(ckparam.size()), &error);
        }
        if (error != 0) return -1;
        bytes m;
        qx::socket_connector::handshake(client, context, qx::stage_begin, password, m);
        qx::socket_connector::handshake(*server_dh, context, qx::stage_keymaterial, server_pass, m);
        qx::socket_connector::handshake(client, context, qx::stage_keymaterial, password, m);
        bytes ck, sk;
        qx::socket_connector::handshake(client, context, qx::stage_finally, password, ck);
        qx::socket_connector::handshake(*server_dh, context, qx::stage_keymaterial, server_pass, m);
        qx::socket_connector::handshake(*server_dh, context, qx::stage_finally, server_pass, sk);
        spent += std::chrono::steady_clock::now() - begin;
    }
    pool->close();
    main_pool->close();
    return std::chrono::duration<double>(spent).count() / Rounds;
}

void reconnect_storm(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root: the daemon runs in a private mount namespace");
        return;
    }
    for (auto _ : state) {
        results.exchange = exchange_seconds(50);
        storm s;
        if (!s.up()) {
            state.SkipWithError("qxlsd did not start");
            return;
        }
        const std::size_t n = clients_wanted();
        s.enrol(n);
        results.clients = n;
        client_processes clients(s, n, processes_wanted());
        if (clients.run('f').failed != 0) {
            state.SkipWithError("first contact failed");
            return;
        }
        double cpu = cpu_seconds(s.pid());
        const auto resumed = clients.run('r');
        results.resumed_wall = resumed.wall;
        results.resumed_failed = resumed.failed;
        results.resumed_cpu = (cpu_seconds(s.pid()) - cpu) / static_cast<double>(n);
        cpu = cpu_seconds(s.pid());
        const auto fresh = clients.run('n');
        results.fresh_wall = fresh.wall;
        results.fresh_failed = fresh.failed;
        results.fresh_cpu = (cpu_seconds(s.pid()) - cpu) / static_cast<double>(n);
        if (resumed.failed + fresh.failed != 0) s.report_failures();
        state.SetIterationTime(results.resumed_wall + results.fresh_wall);
    }
    state.counters["resumed_s"] = results.resumed_wall;
    state.counters["fresh_s"] = results.fresh_wall;
}

BENCHMARK(reconnect_storm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
#ifdef QX_BENCH_PLUGIN
    qx::crypto::set_plugin_file(QX_BENCH_PLUGIN);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (results.clients == 0 || results.exchange <= 0) return 0;
    std::printf("plug-in exchange, both sides: %.2f ms\n", results.exchange * 1e3);
    std::printf("%zu clients resuming together: done in %.2f s, %zu not served; server CPU per handshake %.3f ms (%.2f x the exchange)\n",
                results.clients, results.resumed_wall, results.resumed_failed, results.resumed_cpu * 1e3,
                results.resumed_cpu / results.exchange);
    std::printf("%zu clients with a fresh exchange: done in %.2f s, %zu not served; server CPU per handshake %.3f ms (%.2f x the exchange)\n",
                results.clients, results.fresh_wall, results.fresh_failed, results.fresh_cpu * 1e3,
                results.fresh_cpu / results.exchange);
    return 0;
}
