// Console commands per second over the console port, on one connection and on 8, beside the same
// handler called directly and the bare cipher and hash work of one command (both measured in the
// same run). The ratio printed at the end is the channel's cost per command over
// direct + crypto (goal: at most 2).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/core/message_factory.h"
#include "libcommon/ext/cryptoplugin.h"
#include "qxlinuxserver/core/manager_console.h"
#include "qxlinuxserver/core/tool_modes.h"
#include "tests/client/session.h"
#include "tests/libcommon/ext/channel_test_util.h"
#include "tests/libcommon/ext/crypto_test_util.h"
#include "tests/support/loopback.h"
#include "tests/support/source_path.h"
#include "tests/support/temp_dir.h"

namespace {

using qx::bytes;

const std::string request_text = R"({"action":1,"actionId":"bench","data":{"offset":0,"limit":100}})";

// The console with a cheap read on action 1: the record-type dictionary from the store.
class bench_console : public qx::manager_console {
public:
    explicit bench_console(qx::console_services S) : manager_console(std::move(S)) {
        actions_[qx::e_action_dic_rec_type] = [this](qx::manager::request_ptr) {
            auto rows = entities()->select(qx::db_select::dictionary_rectype());
            auto r = std::make_shared<qx::manager::response>(qx::manager::response().statuscode(0));
            r->data.totalCount = static_cast<long long>(rows.size());
            return r;
        };
    }
    qx::manager::response_ptr direct(const qx::manager::request_ptr& Request) {
        return actions_.at(qx::e_action_dic_rec_type)(Request);
    }
    using manager_console::authid_data;
    using manager_console::work_message;
};

struct world {
    qx::test::temp_dir dir;
    qx::entities_db_ptr entities;
    qx_channel::dh_pool dh;
    std::unique_ptr<bench_console> console;
    qx_channel::station admin;
    std::uint16_t port = 0;

    world() {
        entities = qx::entities_creator::create("sqlite", dir.file("entities.sqlite"));
        entities->load_ddl_file(qx::test::source_dir() + "/data/ddl/sqlite/entities.sql");
        bytes id, kparam, kkp;
        std::tie(id, kparam, kkp) = qx::server_crypto::gen_kkp("bench admin");
        admin = {qx::test_client::make_station_key(kkp, "bench admin"), kparam};
        qx::tool_modes::import_admin(entities, "admin", kkp, kparam);
        auto e = entities;
        qx::console_services s{[e] { return e; }, nullptr, [this] { return dh.pool; }, nullptr};
        console = std::make_unique<bench_console>(s);
        auto unit = qx_channel::socket_unit();
        unit["active"] = true;
        unit["pool_thread"] = 8;
        console->run(qx_channel::server_pass, unit);
        port = static_cast<std::uint16_t>(console->local_port());
    }
    ~world() { console->close(); }
};

world& the_world() {
    static world* w = [] {
        qx::crypto::set_plugin_file(qx_test::plugin_dir() + "/liborvcrypto.so");
        return new world();
    }();
    return *w;
}

std::mutex results_lock;
std::map<std::string, double> per_command_us;

void record(benchmark::State& State, const std::string& Name, double Commands, std::chrono::steady_clock::duration Spent) {
    const double seconds = std::chrono::duration<double>(Spent).count();
    State.counters["commands_per_s"] = benchmark::Counter(Commands / seconds);
    std::lock_guard lock(results_lock);
    per_command_us[Name] = seconds * 1e6 / Commands;
}

void BM_direct_handler(benchmark::State& State) {
    world& w = the_world();
    const bytes text(request_text.begin(), request_text.end());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : State) {
        auto request = qx::message_factory::deserialize<qx::manager::request>(text);
        auto reply = w.console->direct(request);
        benchmark::DoNotOptimize(qx::message_factory::serialize<qx::manager::response, false>(reply));
    }
    record(State, "direct", static_cast<double>(State.iterations()), std::chrono::steady_clock::now() - start);
}

// What one command costs in the plug-in: request and reply each hashed, encrypted and decrypted.
void BM_cipher_and_hash(benchmark::State& State) {
    the_world();
    const bytes key = qx_test::make_session_key(qx_channel::server_pass);
    const bytes text(request_text.begin(), request_text.end());
    const bytes reply(200, 'r');
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : State) {
        for (const bytes* m : {&text, &reply}) {
            const bytes iv = qx::crypto::get_iv();
            const bytes hash = qx::crypto::get_hash(*m);
            const bytes sealed = qx::crypto::encrypt(key, qx_channel::server_pass, iv, *m);
            bytes opened = qx::crypto::decrypt(key, qx_channel::server_pass, iv, sealed);
            opened.resize(m->size());
            benchmark::DoNotOptimize(qx::crypto::compare_hash(opened, hash));
        }
    }
    record(State, "crypto", static_cast<double>(State.iterations()), std::chrono::steady_clock::now() - start);
}

// The whole dispatch of one command on the calling thread, without the connection: open and
// check the frame, the administrator's standing, the handler, seal the reply.
void BM_dispatch(benchmark::State& State) {
    world& w = the_world();
    const bytes key = qx_test::make_session_key(qx_channel::server_pass);
    bytes stored = key;
    w.console->authid_data(w.admin.key.id, qx::e_symmkey, stored);
    const bytes text(request_text.begin(), request_text.end());
    const bytes hash = qx::crypto::get_hash(text);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : State) {
        auto c = std::make_shared<qx::manager_context>();
        c->IdStation = w.admin.key.id;
        c->IV = qx::crypto::get_iv();  // a fresh frame each time: a repeated one is refused
        c->DataHash = hash;
        c->DataSize = text.size();
        c->Key = key;
        c->Data = qx::crypto::encrypt(key, qx_channel::server_pass, c->IV, text);
        c->Complete = [](const qx::manager_context_ptr&) {};
        w.console->work_message(c);
        benchmark::DoNotOptimize(c->Data);
    }
    record(State, "dispatch", static_cast<double>(State.iterations()), std::chrono::steady_clock::now() - start);
}

// One frame each way over loopback TCP between two threads with blocking calls: two wake-ups, no
// work. Request and answer sizes are those of the console command measured below.
void BM_loopback_round_trip(benchmark::State& State) {
    constexpr std::size_t request_size = 200, answer_size = 300;
    std::uint16_t port = 0;
    const int listener = qx::test::loopback_listener(1, port);
    if (listener < 0) {
        State.SkipWithError("loopback listener");
        return;
    }
    const auto exact = qx::test::transfer_all;
    std::thread echo([&] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        unsigned char in[request_size], out[answer_size] = {};
        while (exact(fd, in, sizeof in, true) && exact(fd, out, sizeof out, false)) {
        }
        ::close(fd);
    });
    const int fd = qx::test::loopback_connect(port, true);
    unsigned char out[request_size] = {}, in[answer_size];
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : State)
        if (!exact(fd, out, sizeof out, false) || !exact(fd, in, sizeof in, true)) State.SkipWithError("loopback echo");
    record(State, "loopback", static_cast<double>(State.iterations()), std::chrono::steady_clock::now() - start);
    ::close(fd);
    echo.join();
    ::close(listener);
}

void BM_console_port(benchmark::State& State) {
    world& w = the_world();
    const int connections = static_cast<int>(State.range(0));
    constexpr int per_connection = 50;
    std::vector<std::unique_ptr<qx::test_client::session>> sessions;
    for (int i = 0; i < connections; ++i) {
        sessions.push_back(std::make_unique<qx::test_client::session>());
        sessions.back()->connect("127.0.0.1", w.port, w.admin.key, qx_channel::server_container().kparam);
    }
    std::chrono::steady_clock::duration spent{};
    for (auto _ : State) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (auto& s : sessions)
            threads.emplace_back([&s] {
                for (int i = 0; i < per_connection; ++i) benchmark::DoNotOptimize(s->command(request_text));
            });
        for (auto& t : threads) t.join();
        spent += std::chrono::steady_clock::now() - start;
    }
    // Commands of all connections; on 8 connections the time per command is wall time shared.
    record(State, "port_" + std::to_string(connections), static_cast<double>(State.iterations()) * connections * per_connection,
           spent);
}

BENCHMARK(BM_direct_handler);
BENCHMARK(BM_cipher_and_hash);
BENCHMARK(BM_dispatch);
BENCHMARK(BM_loopback_round_trip)->UseRealTime();
BENCHMARK(BM_console_port)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::lock_guard lock(results_lock);
    if (per_command_us.count("direct") && per_command_us.count("crypto")) {
        const double reference = per_command_us["direct"] + per_command_us["crypto"];
        for (const char* name : {"port_1", "port_8"})
            if (per_command_us.count(name))
                std::printf("%s: %.1f us per command, %.2f x (direct %.1f us + crypto %.1f us)\n", name, per_command_us[name],
                            per_command_us[name] / reference, per_command_us["direct"], per_command_us["crypto"]);
        // The rest of one connection's time per command is the round trip: socket wake-ups and
        // the hand-over to the console pool and back.
        if (per_command_us.count("dispatch"))
            std::printf("dispatch alone: %.1f us per command, %.2f x\n", per_command_us["dispatch"],
                        per_command_us["dispatch"] / reference);
        // What no server can go below on one connection: the work plus a bare round trip.
        if (per_command_us.count("loopback") && per_command_us.count("port_1")) {
            const double floor = reference + per_command_us["loopback"];
            std::printf("loopback round trip: %.1f us; direct + crypto + round trip: %.1f us (%.2f x direct + crypto); "
                        "port_1 %.2f x that\n",
                        per_command_us["loopback"], floor, floor / reference, per_command_us["port_1"] / floor);
        }
    }
    return 0;
}
