// The agents' port end to end on loopback: handshakes per second with 1, 4 and 16 concurrent
// clients beside the plug-in's own exchange (both sides in one thread, no sockets) measured in the
// same run (goal: time per handshake at most 1.5 times the exchange), and confirmed 1 KiB agent
// messages per second with 1 and 16 clients beside a bare TCP request/reply loop of the same size.
// The same messages through the real agent message queue and dispatcher (stored in the inbox
// before each confirmation, then processed by a station, which erases the row), on SQLite (tmpfs)
// and on PostgreSQL (QX_TEST_PG_URI), beside the in-memory inbox of `messages`.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/pool_vantora.h"
#include "libcommon/ext/socket_agents.h"
#include "libcommon/ext/socket_blocking.h"
#include "libcommon/ext/socket_connector.h"
#include "libcommon/os/qxuuid.h"
#include "qxlinuxserver/core/agent_dispatcher.h"
#include "qxlinuxserver/core/entities_db.h"
#include "qxlinuxserver/core/server_crypto.h"
#include "qxlinuxserver/queues/storage.h"
#include "tests/support/loopback.h"

namespace {

using namespace std::chrono_literals;
using qx::bytes;

constexpr const char* server_pass = "bench server password";
constexpr const char* client_pass = "bench client password";
constexpr std::size_t body_size = 1024;
constexpr int messages_per_client = 200;

struct container {
    bytes id, kparam, kkp;
};
container make_container(const char* Password) {
    container c;
    std::tie(c.id, c.kparam, c.kkp) = qx::server_crypto::gen_kkp(Password);
    return c;
}
const container& server_kkp() {
    static const container c = make_container(server_pass);
    return c;
}
// Sixteen clients, each its own station.
const std::vector<container>& clients() {
    static const std::vector<container> c = [] {
        std::vector<container> v;
        for (int i = 0; i < 16; ++i) v.push_back(make_container(client_pass));
        return v;
    }();
    return c;
}

std::mutex results_lock;
std::map<std::string, double> results;  // seconds per item

void record(benchmark::State& state, const std::string& name, double items, std::chrono::steady_clock::duration spent) {
    const double seconds = std::chrono::duration<double>(spent).count();
    state.counters["per_s"] = benchmark::Counter(items / seconds);
    std::lock_guard g(results_lock);
    results[name] = seconds / items;
}

// The agents server with a key source over the bench stations and an inbox that opens each body.
struct agents_server {
    qx::thread_pool_ptr threads = std::make_shared<qx::thread_pool>();
    qx::pool_vantora_ptr pool = std::make_shared<qx::pool_vantora>();
    qx::socket_async_agents server;
    std::mutex lock;
    std::map<bytes, bytes> keys;

    agents_server() {
        threads->start(2);
        pool->init(threads, server_kkp().kkp, server_pass, 32);
        pool->wait_refill(30000ms);
        qx::app_config_unit unit = {{"interface", std::string("127.0.0.1")},
                                    {"port", 0},
                                    {"pool_thread", 4},
                                    {"backlog", 256},
                                    {"ipv6", false},
                                    {"linger", 0},
                                    {"rwbuffer", 4096},
                                    {"ctimeout", 60000}};
        auto source = [this](const bytes& Id, qx::authid_type Type, bytes& Data) {
            std::lock_guard g(lock);
            if (Type == qx::e_kparam) {
                for (const auto& c : clients())
                    if (c.id == Id) Data = c.kparam;
                return;
            }
            if (Data.empty())
                Data = keys[Id];
            else
                keys[Id] = Data;
        };
        auto agent = [](const qx::agent_context_ptr& C) {
            bytes plain = qx::crypto::decrypt(C->Key, server_pass, C->IV, C->Message);
            plain.resize(static_cast<std::size_t>(C->MessageSize), 0);
            if (!qx::crypto::compare_hash(plain, C->Hash)) throw std::runtime_error("hash");
        };
        auto mail = [](qx::action_mail, const qx::agent_context_ptr&) { return 0; };
        server.init(unit, pool, agent, mail, source, server_pass);
    }
    ~agents_server() {
        server.close();
        pool->close();
        threads->close();
    }
    // Forget the stored keys so that every connection runs an exchange.
    void forget() {
        std::lock_guard g(lock);
        keys.clear();
    }
};

struct client_connection {
    qx::event cancel{true};
    qx::socket_base_ptr socket = std::make_shared<qx::socket_base>();
    bytes key;

    void open(int Port, const container& C) {
        socket->create(qx::e_ipv4, qx::e_tcp);
        socket->connect("127.0.0.1", static_cast<unsigned short>(Port), cancel, 5s);
        bytes header = qx::data_build<qx::connect_header>::build();
        header[2] = 1;
        std::memcpy(header.data() + 3, C.id.data(), 64);
        qx::socket_writer(socket, 5s, 5s).write_all(cancel, header);
        if (qx::socket_reader(socket, 64, 5s, 5s).read(cancel, 64).size() != 64) throw std::runtime_error("confirm");
        qx::socket_connector(socket, 5s, 5s, 10s).connect(cancel, C.kkp, client_pass, key, server_kkp().kparam);
    }
    bool message(const bytes& Body) {
        const bytes iv = qx::crypto::get_iv();
        const bytes payload = qx::crypto::encrypt(key, client_pass, iv, Body);
        bytes b = qx::data_build<qx::message_header>::build();
        {
            qx::data_view<qx::message_header> h(b);
            h->Size = payload.size();
            h->DataSize = Body.size();
            bytes id;
            qx::uuid::generate().copy(id);
            std::memcpy(h->MessageId, id.data(), 16);
            std::memcpy(h->IV, iv.data(), 16);
            const bytes hash = qx::crypto::get_hash(Body);
            std::memcpy(h->Hash, hash.data(), 64);
            h->Crc = qx::payload_crc(payload.data(), payload.size());
        }
        b.insert(b.end(), payload.begin(), payload.end());
        qx::socket_writer(socket, 5s, 5s).write_all(cancel, b);
        const bytes c = qx::socket_reader(socket, 64, 5s, 5s).read(cancel, 64);
        return c.size() == 64 && c[10] == 1;
    }
};

// Both sides of one exchange in this thread: the plug-in's own cost of a handshake.
void plugin_exchange(benchmark::State& state) {
    agents_server s;  // only for its pool's prepared instances, as the server takes them
    const container& c = clients()[0];
    const qx::basecrypt_ptr context = qx::crypto::build_context();
    const qx::auth_pass password = client_pass;
    const qx::auth_pass spass = server_pass;
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto server_dh = s.pool->get_diffyhellman();
        DiffieHellman client(qx::crypto::get_lib()->libHandle, context->get_cryptoContext(), DiffieHellmanAlgDef::Vantora, true);
        std::int32_t error = 0;
        {
            auto lock = qx::crypto::lock_operations();
            client.init();
            client.DiffieHellman_importByPass(client.diffHellInst, c.kkp.data(), static_cast<std::uint32_t>(c.kkp.size()),
                                              password->c_str(), &error);
            client.DiffieHellman_setAdditionalPrivateParams(client.diffHellInst, server_kkp().kparam.data(),
                                                            static_cast<std::uint32_t>(server_kkp().kparam.size()), &error);
            server_dh->DiffieHellman_setAdditionalPrivateParams(server_dh->diffHellInst, c.kparam.data(),
                                                                static_cast<std::uint32_t>(c.kparam.size()), &error);
        }
        if (error != 0) state.SkipWithError("plug-in");
        bytes m;
        qx::socket_connector::handshake(client, context, qx::stage_begin, password, m);
        qx::socket_connector::handshake(*server_dh, context, qx::stage_keymaterial, spass, m);
        qx::socket_connector::handshake(client, context, qx::stage_keymaterial, password, m);
        bytes ck, sk;
        qx::socket_connector::handshake(client, context, qx::stage_finally, password, ck);
        qx::socket_connector::handshake(*server_dh, context, qx::stage_keymaterial, spass, m);
        qx::socket_connector::handshake(*server_dh, context, qx::stage_finally, spass, sk);
        spent += std::chrono::steady_clock::now() - start;
    }
    record(state, "exchange", static_cast<double>(state.iterations()), spent);
}

void handshakes(benchmark::State& state) {
    agents_server s;
    const int n = static_cast<int>(state.range(0));
    constexpr int per_client = 8;
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        s.forget();
        std::atomic<bool> ok{true};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < n; ++t)
            threads.emplace_back([&, t] {
                try {
                    for (int i = 0; i < per_client; ++i) {
                        client_connection c;
                        c.key.clear();
                        c.open(s.server.local_port(), clients()[static_cast<std::size_t>(t)]);
                    }
                } catch (const std::exception&) {
                    ok = false;
                }
            });
        for (auto& t : threads) t.join();
        spent += std::chrono::steady_clock::now() - start;
        if (!ok) state.SkipWithError("handshake failed");
    }
    record(state, "handshake/" + std::to_string(n), static_cast<double>(state.iterations()) * n * per_client, spent);
}

void messages(benchmark::State& state) {
    agents_server s;
    const int n = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<client_connection>> conns;
    for (int t = 0; t < n; ++t) {
        conns.push_back(std::make_unique<client_connection>());
        conns.back()->open(s.server.local_port(), clients()[static_cast<std::size_t>(t)]);
    }
    const bytes body(body_size, 'm');
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        std::atomic<bool> ok{true};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < n; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < messages_per_client; ++i)
                    if (!conns[static_cast<std::size_t>(t)]->message(body)) ok = false;
            });
        for (auto& t : threads) t.join();
        spent += std::chrono::steady_clock::now() - start;
        if (!ok) state.SkipWithError("message refused");
    }
    record(state, "messages/" + std::to_string(n), static_cast<double>(state.iterations()) * n * messages_per_client, spent);
}

// A bare TCP request/reply loop: 122 + 1 KiB out, 64 bytes back, one thread per connection.
void bare_messages(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::uint16_t port = 0;
    const int lfd = qx::test::loopback_listener(64, port);
    const std::size_t request = 122 + body_size + 16;
    const auto full = qx::test::transfer_all;
    std::vector<int> clients_fd;
    std::vector<std::thread> servers;
    const int one = 1;
    for (int t = 0; t < n; ++t) {
        const int c = qx::test::loopback_connect(port, true);
        const int s = ::accept(lfd, nullptr, nullptr);
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        clients_fd.push_back(c);
        servers.emplace_back([s, request, full] {
            std::vector<unsigned char> in(request), out(64, 0);
            while (full(s, in.data(), request, true) && full(s, out.data(), 64, false)) {
            }
            ::close(s);
        });
    }
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < n; ++t)
            threads.emplace_back([&, t] {
                std::vector<unsigned char> out(request, 'm'), in(64);
                for (int i = 0; i < messages_per_client; ++i) {
                    full(clients_fd[static_cast<std::size_t>(t)], out.data(), request, false);
                    full(clients_fd[static_cast<std::size_t>(t)], in.data(), 64, true);
                }
            });
        for (auto& t : threads) t.join();
        spent += std::chrono::steady_clock::now() - start;
    }
    for (int c : clients_fd) ::close(c);
    for (auto& t : servers) t.join();
    ::close(lfd);
    record(state, "bare/" + std::to_string(n), static_cast<double>(state.iterations()) * n * messages_per_client, spent);
}

// A station that only counts and erases each processed row, as the real station's reply does.
class counting_station : public qx::agent_station {
public:
    counting_station(qx::station_id&& Id, qx::storage_queue_db_ptr Inbox, std::atomic<long>& Count)
        : agent_station(std::move(Id), false, std::move(Inbox)), count_(Count) {}

protected:
    void handle(const qx::message_storage_ptr& Message) override {
        ++count_;
        if (Message->id.get_dirty()) messages()->erase_agent(Message->id.get());
    }

private:
    std::atomic<long>& count_;
};

std::string store_place(bool Postgres, const std::string& Name) {
    const std::string tag = "qx_channel_bench_" + std::to_string(::getpid()) + "_" + Name;
    if (Postgres) {
        const char* uri = std::getenv("QX_TEST_PG_URI");
        return uri != nullptr ? std::string(uri) + tag : std::string();
    }
    std::error_code ec;
    const std::string root = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    std::filesystem::remove(root + "/" + tag + ".db");
    return root + "/" + tag + ".db";
}

// Arguments: clients, then 0 for SQLite or 1 for PostgreSQL.
void queue_messages(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool postgres = state.range(1) == 1;
    const char* connector = postgres ? "postgresql" : "sqlite";
    const std::string ddl = std::string(QX_SOURCE_DIR) + "/data/ddl/" + connector + "/";
    const std::string entities_at = store_place(postgres, "entities_" + std::to_string(n));
    const std::string messages_at = store_place(postgres, "messages_" + std::to_string(n));
    if (entities_at.empty()) {
        state.SkipWithError("QX_TEST_PG_URI is not set");
        return;
    }
    auto entities = std::make_shared<qx::entities_db>(connector, entities_at);
    entities->open();
    entities->load_ddl_file(ddl + "entities.sql");
    auto messages_db = std::make_shared<qx::storage_queue_impl>(std::make_shared<qx::entities_db>(connector, messages_at));
    messages_db->load_ddl_file(ddl + "messages.sql");
    {
        // The shared account, then one workstation per client.
        qx::storage_row::auth agents;
        agents.kkp(bytes{1}).kkpid(bytes(64, 0xAA)).kparam(bytes{1}).publickey(bytes());
        const qx::db_row_id auth = entities->insert(qx::db_insert::auth().create(agents));
        const qx::db_row_id aw = entities->insert(qx::db_insert::aw().create(
            qx::storage_row::aw().hostname("!Agents").ip("0.0.0.0").livestatus(3).rectype(3).authid(auth)));
        entities->insert(qx::db_insert::user().create(
            qx::storage_row::user().username("!Agents").livestatus(3).rectype(3).awid(aw).authid(auth)));
        for (const container& c : clients()) {
            qx::storage_row::auth row;
            row.kkp(c.kkp).kkpid(c.id).kparam(c.kparam).publickey(bytes());
            const qx::db_row_id id = entities->insert(qx::db_insert::auth().create(row));
            entities->insert(qx::db_insert::aw().create(
                qx::storage_row::aw().hostname("bench").ip("10.0.0.1").livestatus(1).rectype(1).authid(id)));
        }
    }
    auto threads = std::make_shared<qx::thread_pool>();
    threads->start(4);
    auto dh = std::make_shared<qx::pool_vantora>();
    dh->init(threads, server_kkp().kkp, server_pass, 32);
    dh->wait_refill(30000ms);
    std::atomic<long> processed{0};
    qx::agent_dispatcher_parts parts;
    parts.queue = {entities, messages_db, threads, dh};
    parts.make_station = [&](qx::station_id&& Id, bool) -> qx::agent_station_ptr {
        return std::make_shared<counting_station>(std::move(Id), messages_db, processed);
    };
    parts.configured = true;
    parts.active = true;
    parts.socket = {{"interface", std::string("127.0.0.1")}, {"port", 0},      {"pool_thread", 4}, {"backlog", 256},
                    {"ipv6", false},                         {"linger", 0},    {"rwbuffer", 4096}, {"ctimeout", 60000}};
    auto dispatcher = std::make_unique<qx::agent_dispatcher>(std::move(parts));
    dispatcher->run(server_pass);

    std::vector<std::unique_ptr<client_connection>> conns;
    for (int t = 0; t < n; ++t) {
        conns.push_back(std::make_unique<client_connection>());
        conns.back()->open(dispatcher->queue().local_port(), clients()[static_cast<std::size_t>(t)]);
    }
    const bytes body(body_size, 'm');
    std::chrono::steady_clock::duration spent{};
    long expected = 0;
    for (auto _ : state) {
        std::atomic<bool> ok{true};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> senders;
        for (int t = 0; t < n; ++t)
            senders.emplace_back([&, t] {
                for (int i = 0; i < messages_per_client; ++i)
                    if (!conns[static_cast<std::size_t>(t)]->message(body)) ok = false;
            });
        for (auto& t : senders) t.join();
        expected += static_cast<long>(n) * messages_per_client;
        // Confirmed and processed.
        while (processed.load() < expected && ok) std::this_thread::sleep_for(100us);
        spent += std::chrono::steady_clock::now() - start;
        if (!ok) state.SkipWithError("message refused");
    }
    record(state, std::string("queue_") + connector + "/" + std::to_string(n),
           static_cast<double>(state.iterations()) * n * messages_per_client, spent);
    conns.clear();
    dispatcher->close();
    dh->close();
    threads->close();
    if (!postgres) {
        std::filesystem::remove(entities_at);
        std::filesystem::remove(messages_at);
    }
}

}  // namespace

BENCHMARK(plugin_exchange)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(handshakes)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bare_messages)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(messages)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(queue_messages)->Args({1, 0})->Args({16, 0})->Args({1, 1})->Args({16, 1})->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
#ifdef QX_BENCH_PLUGIN
    qx::crypto::set_plugin_file(QX_BENCH_PLUGIN);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::lock_guard g(results_lock);
    const auto exchange = results.find("exchange");
    for (const auto& [name, per_item] : results) {
        if (name.rfind("handshake/", 0) == 0 && exchange != results.end())
            std::printf("%s clients: %.0f handshakes/s, time per handshake over the plug-in's exchange %.2f (goal <= 1.50)\n",
                        name.c_str() + 10, 1.0 / per_item, per_item / exchange->second);
        if (name.rfind("messages/", 0) == 0) {
            const auto bare = results.find("bare/" + name.substr(9));
            if (bare != results.end())
                std::printf("%s clients: %.0f confirmed 1 KiB messages/s, ratio to the bare TCP loop %.2f\n", name.c_str() + 9,
                            1.0 / per_item, per_item / bare->second);
        }
        if (name.rfind("queue_", 0) == 0) {
            const auto slash = name.find('/');
            const auto memory = results.find("messages/" + name.substr(slash + 1));
            if (memory != results.end())
                std::printf("%s clients on %s: %.0f stored and processed 1 KiB messages/s, time per message over the "
                            "in-memory inbox %.2f\n",
                            name.c_str() + slash + 1, name.substr(6, slash - 6).c_str(), 1.0 / per_item,
                            per_item / memory->second);
        }
    }
    return 0;
}
