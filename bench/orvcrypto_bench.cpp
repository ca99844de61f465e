// Throughput of the crypto plug-in through its real exports, beside the same algorithms measured in
// the same run by `openssl speed` and in process by EVP with the GOST provider, and the cost of
// the session-key import with and without the caches.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/gost_reference.h"
#include "tests/orvcrypto/plugin_loader.h"

using orvtest::bytes;
using orvtest::dh;
using orvtest::plugin;

namespace {

// The benchmarks reach the plug-in through this function, so the folder variable is in place
// before plugin::get() runs. A value set by the user is left alone.
plugin& lib() {
    if (std::getenv("QX_PLUGIN_DIR") == nullptr) {
        // <build>/bench/orvcrypto_bench -> <build>/lib
        char exe[4096] = {};
        // readlink does not terminate the string, so its return value is used as the length.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string dir = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string(".");
        // Strips the program's name, then the next line strips its folder:
        // /b/bench/orvcrypto_bench becomes /b/bench and then /b/lib. If readlink failed, "." holds
        // no slash, both cuts leave it whole and the result is "./lib".
        dir = dir.substr(0, dir.rfind('/'));
        dir = dir.substr(0, dir.rfind('/')) + "/lib";
        setenv("QX_PLUGIN_DIR", dir.c_str(), 0);
    }
    return plugin::get();
}

// The same block size that OpensslSpeed passes as -bytes; change both together or the figures no
// longer compare.
constexpr std::size_t chunk = 16384;

void Streebog512(benchmark::State& state) {
    auto& p = lib();
    std::int32_t err = -1;
    // One instance serves all iterations, so its creation is not part of the measured time.
    orv_hash* h = p.createHashInst(p.ctx, ORV_HASH_GOST, ORV_HASH_512_BIT, &err);
    bytes data(chunk, 0xa5), out(64);
    for (auto _ : state) {
        p.compHash(h, data.data(), chunk, out.data(), &err);
        benchmark::DoNotOptimize(out.data());
    }
    p.deleteHashInst(p.ctx, h);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
}
BENCHMARK(Streebog512);

void BlockCipherCbc(benchmark::State& state) {
    auto& p = lib();
    std::int32_t err = -1;
    orv_symmetric* s = p.sym_createSymAlgInstance(p.ctx, ORV_SYMM_GOST_34_12, ORV_SYMM_CBC, &err);
    bytes key(32, 1), iv(16, 2), data(chunk, 3);
    p.sym_setKey(s, key.data(), 32, &err);
    for (auto _ : state) {
        // Encrypts in place, so the output of one iteration is the input of the next. The length
        // is a whole number of 16-byte cipher blocks, which lets input and output have the same
        // size.
        p.sym_encrypt(s, data.data(), chunk, data.data(), chunk, iv.data(), 16, &err);
        benchmark::DoNotOptimize(data.data());
    }
    p.sym_deleteInst(p.ctx, s);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
}
BENCHMARK(BlockCipherCbc);

// Kuznyechik-CBC on 1 KiB messages, a fresh IV per message: the plug-in's keyed instance against
// EVP keyed once, alternating batches. ratio = plug-in throughput / EVP throughput (goal >= 0.9).
void BlockCipherCbc1KiBVsEvp(benchmark::State& state) {
    auto& p = lib();
    constexpr int size = 1024;
    // Two thousand messages per clocked batch make the cost of reading the clock negligible beside
    // the work.
    constexpr long batch = 2000;
    std::int32_t err = -1;
    orv_symmetric* s = p.sym_createSymAlgInstance(p.ctx, ORV_SYMM_GOST_34_12, ORV_SYMM_CBC, &err);
    bytes key(32, 1), iv(16, 2), data(size, 3);
    p.sym_setKey(s, key.data(), 32, &err);
    // Takes the same key as the plug-in's instance, also once and before the timing.
    gost_ref::keyed_cbc evp(key.data());
    double ours = 0, reference = 0;
    for (auto _ : state) {
        ours += gost_ref::seconds_of(batch, [&] {
            // Changes the IV for each message, so that setting it is part of the cost on both
            // sides. The byte wraps around after 256 messages, which does not matter for timing.
            ++iv[0];
            p.sym_encrypt(s, data.data(), size, data.data(), size, iv.data(), 16, &err);
        });
        // Running the reference right after the plug-in in each iteration spreads slow changes in
        // machine speed over both totals.
        reference += gost_ref::seconds_of(batch, [&] {
            ++iv[0];
            evp.run(true, iv.data(), data.data(), data.data(), size);
        });
        benchmark::DoNotOptimize(data.data());
    }
    p.sym_deleteInst(p.ctx, s);
    if (err != 0) state.SkipWithError("cipher failed");
    const double n = static_cast<double>(state.iterations() * batch);
    state.counters["plugin_MB/s"] = n * size / ours / 1e6;
    state.counters["evp_MB/s"] = n * size / reference / 1e6;
    // Both sides process the same number of bytes, so the throughput ratio is the inverse ratio of
    // the times: 2.0 s for the plug-in against 1.8 s for EVP gives 0.9.
    state.counters["ratio"] = reference / ours;
}
BENCHMARK(BlockCipherCbc1KiBVsEvp)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// `openssl speed` for one algorithm on 16 KiB blocks; reports its bytes per second.
void OpensslSpeed(benchmark::State& state, const char* algorithm) {
    double bps = 0;
    for (auto _ : state) {
        // -mr asks for machine-readable output, which the loop below parses; error output is
        // discarded.
        std::string cmd = std::string("openssl speed -provider gostprov -provider default -evp ") + algorithm +
                          " -seconds 2 -bytes 16384 -mr 2>/dev/null";
        FILE* f = popen(cmd.c_str(), "r");
        if (f == nullptr) {
            state.SkipWithError("openssl not runnable");
            return;
        }
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            std::string l(line);
            // The result line starts with "+F:" and ends with the figure for the single block size
            // asked for. From "+F:22:kuznyechik-cbc:165000000.00" the text after the last colon
            // gives 165000000 bytes per second.
            if (l.rfind("+F:", 0) == 0) bps = std::strtod(l.substr(l.rfind(':') + 1).c_str(), nullptr);
        }
        pclose(f);
    }
    // Also reached when the command ran but printed no result line, for instance because the
    // provider or the algorithm is not available.
    if (bps <= 0) {
        state.SkipWithError("no figure from openssl speed");
        return;
    }
    state.counters["MB/s"] = bps / 1e6;
}
// One iteration is enough, since the command does its own timed run of 2 seconds. The result is
// the MB/s counter; the time column merely shows how long the command took.
BENCHMARK_CAPTURE(OpensslSpeed, md_gost12_512, "md_gost12_512")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OpensslSpeed, kuznyechik_cbc, "kuznyechik-cbc")->Iterations(1)->Unit(benchmark::kMillisecond);

// Key containers of both parties and the station's parameters, exported once so that each exchange
// can start from an import instead of a key generation.
struct exchange_parties {
    bytes station_kkp, server_kkp, station_kparam;
    exchange_parties() {
        auto& p = lib();
        dh s(p), srv(p);
        station_kkp = s.export_kkp("station pw");
        server_kkp = srv.export_kkp("server pw");
        station_kparam = s.kparam();
    }
};

// One full exchange, both sides, from prepared instances (the pool imports containers ahead),
// including both session-key exports.
void FullExchange(benchmark::State& state) {
    auto& p = lib();
    // Static, so that the keys are generated once even if the library calls this function several
    // times.
    static exchange_parties parties;
    for (auto _ : state) {
        state.PauseTiming();
        // Each exchange gets new instances. They are created and loaded while the clock is
        // stopped, but destroyed at the end of the loop body, when it runs again.
        dh client(p), server(p);
        client.import_kkp(parties.station_kkp, "station pw");
        server.import_kkp(parties.server_kkp, "server pw");
        state.ResumeTiming();
        // Must come before the server's first derive. From there the messages alternate: the
        // client turns {0} into m1, the server m1 into m2, the client m2 into m3, and the server
        // consumes m3.
        server.set_kparam(parties.station_kparam);
        bytes m1, m2, m3, none, b1, b2;
        bool done = false;
        client.derive({0}, m1, done);
        server.derive(m1, m2, done);
        client.derive(m2, m3, done);
        server.derive(m3, none, done);
        // done holds the answer of the last derive, the server's. The exports stand inside the
        // condition and are thus timed.
        if (!done || client.export_session("station pw", b1) != 0 || server.export_session("server pw", b2) != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(FullExchange)->Unit(benchmark::kMicrosecond);

// The message path: one session-key blob imported per message.
void SessionKeyImport(benchmark::State& state, bool cached) {
    auto& p = lib();
    std::int32_t err = -1;
    orv_symmetric* s = p.sym_createSymAlgInstance(p.ctx, ORV_SYMM_GOST_34_12, ORV_SYMM_CBC, &err);
    bytes key(32, 9);
    p.sym_setKey(s, key.data(), 32, &err);
    // Uncached: more distinct passwords than the cache holds, taken in turn, so every import
    // misses and runs the KDF.
    const int count = cached ? 1 : 200;
    // Parallel to blobs: the blob at an index opens with the password at the same index.
    std::vector<std::string> passwords;
    std::vector<bytes> blobs;
    for (int i = 0; i < count; ++i) {
        // The suffix keeps the passwords of the two variants apart, so neither finds entries the
        // other left in a cache.
        passwords.push_back("message path pw " + std::to_string(i) + (cached ? "c" : "u"));
        std::uint32_t size = 0;
        blobs.push_back(p.take(p.sym_exportKeyByPass(s, passwords.back().c_str(), &size, &err), size));
    }
    p.sym_deleteInst(p.ctx, s);
    std::size_t i = 0;
    for (auto _ : state) {
        // A new instance per import, so its creation and deletion count towards the cost of a
        // message.
        orv_symmetric* d = p.sym_createSymAlgInstance(p.ctx, ORV_SYMM_GOST_34_12, ORV_SYMM_CBC, &err);
        p.sym_importKeyByPass(d, passwords[i].c_str(), blobs[i].data(), static_cast<std::uint32_t>(blobs[i].size()), &err);
        p.sym_deleteInst(p.ctx, d);
        if (err != 0) {
            state.SkipWithError("import failed");
            break;
        }
        // Goes round the list: with 200 blobs index 199 is followed by 0, with a single blob the
        // index stays 0.
        i = (i + 1) % blobs.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(SessionKeyImport, cached, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SessionKeyImport, uncached, false)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
