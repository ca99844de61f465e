// Throughput of the crypto binding's message path (payload cipher both ways and the hash) beside
// keyed EVP with the GOST provider in the same run, its scaling over threads, and the cost of
// building prepared Diffie-Hellman instances.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "bench/gost_reference.h"

#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/pool_vantora.h"

namespace {

constexpr const char* password = "bench password";

qx::bytes session_key() {
    qx::basecrypt_ptr context = qx::crypto::build_context();
    Symmetric symm(qx::crypto::get_lib()->libHandle, context->get_cryptoContext(), SymmAlgDef::Gost_34_12, SymmAlgMode::cbc, true);
    symm.loadFunctions();
    symm.init();
    qx::bytes key = qx::crypto::std_random(32);
    std::int32_t error = 0;
    symm.sym_setKey(symm.symmInst, key.data(), 32, &error);
    std::uint32_t size = 0;
    void* block = symm.sym_exportKeyByPass(symm.symmInst, password, &size, &error);
    LibMemoryOwner blob = context->own(block, size);
    if (error != 0) throw std::runtime_error("no session key");
    return blob.copy();
}

qx::bytes server_kkp() {
    qx::basecrypt_ptr context = qx::crypto::build_context();
    DiffieHellman dh(qx::crypto::get_lib()->libHandle, context->get_cryptoContext(), DiffieHellmanAlgDef::Vantora, true);
    dh.init();
    std::int32_t error = 0;
    std::uint32_t size = 0;
    void* block = dh.DiffieHellman_exportByPass(dh.diffHellInst, password, &size, &error);
    LibMemoryOwner kkp = context->own(block, size);
    if (error != 0) throw std::runtime_error("no container");
    return kkp.copy();
}

// One encrypt and one decrypt of a 1 KiB payload under a session-key blob.
void BM_EncryptDecrypt1KiB(benchmark::State& state) {
    const qx::bytes key = session_key();
    const qx::auth_pass pass(password);
    const qx::auth_iv iv = qx::crypto::get_iv();
    const qx::bytes message(1024, 0x5A);
    for (auto _ : state) {
        qx::bytes cipher = qx::crypto::encrypt(key, pass, iv, message);
        qx::bytes plain = qx::crypto::decrypt(key, pass, iv, cipher);
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 2 * 1024);
}
BENCHMARK(BM_EncryptDecrypt1KiB)->UseRealTime();
BENCHMARK(BM_EncryptDecrypt1KiB)->Threads(4)->UseRealTime();

// One message as the channels handle it: encrypt, decrypt and hash 1 KiB through qx::crypto under
// a session-key blob, against keyed EVP encrypt + decrypt + Streebog-512, alternating batches.
// ratio = our time / reference time (goal <= 2).
void BM_MessagePath1KiBVsEvp(benchmark::State& state) {
    const qx::bytes key = session_key();
    const qx::auth_pass pass(password);
    const qx::auth_iv iv = qx::crypto::get_iv();
    const qx::bytes message(1024, 0x5A);
    const qx::bytes raw_key = qx::crypto::std_random(32);
    gost_ref::keyed_cbc evp(raw_key.data());
    qx::bytes buffer(1024), digest(64);
    constexpr long batch = 500;
    double ours = 0, reference = 0;
    for (auto _ : state) {
        ours += gost_ref::seconds_of(batch, [&] {
            qx::bytes cipher = qx::crypto::encrypt(key, pass, iv, message);
            qx::bytes plain = qx::crypto::decrypt(key, pass, iv, cipher);
            benchmark::DoNotOptimize(qx::crypto::get_hash(plain).data());
        });
        reference += gost_ref::seconds_of(batch, [&] {
            qx::bytes cipher(message.size());
            evp.run(true, iv.data(), message.data(), cipher.data(), 1024);
            qx::bytes plain(cipher.size());
            evp.run(false, iv.data(), cipher.data(), plain.data(), 1024);
            gost_ref::streebog512(plain.data(), plain.size(), digest.data());
            benchmark::DoNotOptimize(digest.data());
        });
    }
    const double n = static_cast<double>(state.iterations() * batch);
    state.counters["ours_us"] = ours / n * 1e6;
    state.counters["evp_us"] = reference / n * 1e6;
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_MessagePath1KiBVsEvp)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same message path on N threads at once against one thread, measured in the same run;
// speedup = N-thread throughput / 1-thread throughput (goal >= 3 at 4 threads). The reference's
// own speedup, keyed EVP per thread, shows what the machine gives at that moment.
void BM_MessagePathScaling(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const qx::bytes key = session_key();
    const qx::auth_pass pass(password);
    const qx::auth_iv iv = qx::crypto::get_iv();
    const qx::bytes message(1024, 0x5A);
    const qx::bytes raw_key = qx::crypto::std_random(32);
    constexpr long count = 1500;
    auto ours = [&] {
        return [&] {
            qx::bytes cipher = qx::crypto::encrypt(key, pass, iv, message);
            qx::bytes plain = qx::crypto::decrypt(key, pass, iv, cipher);
            benchmark::DoNotOptimize(qx::crypto::get_hash(plain).data());
        };
    };
    auto reference = [&] {
        return [&, evp = std::make_shared<gost_ref::keyed_cbc>(raw_key.data())] {
            qx::bytes cipher(1024), plain(1024), digest(64);
            evp->run(true, iv.data(), message.data(), cipher.data(), 1024);
            evp->run(false, iv.data(), cipher.data(), plain.data(), 1024);
            gost_ref::streebog512(plain.data(), plain.size(), digest.data());
        };
    };
    double one = 0, many = 0, ref_one = 0, ref_many = 0;
    for (auto _ : state) {
        one += gost_ref::throughput(1, count, ours);
        many += gost_ref::throughput(threads, count, ours);
        ref_one += gost_ref::throughput(1, count, reference);
        ref_many += gost_ref::throughput(threads, count, reference);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["msgs/s_1"] = one / n;
    state.counters["msgs/s_N"] = many / n;
    state.counters["speedup"] = many / one;
    state.counters["evp_speedup"] = ref_many / ref_one;
}
BENCHMARK(BM_MessagePathScaling)->Arg(4)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MakeAlgorithm(benchmark::State& state) {
    auto threads = std::make_shared<qx::thread_pool>();
    threads->start(1);
    qx::pool_vantora pool;
    pool.init(threads, server_kkp(), qx::secure_string(password), 0);
    pool.wait_refill(std::chrono::seconds(10));
    for (auto _ : state) {
        auto dh = pool.make_algorithm();
        benchmark::DoNotOptimize(dh.get());
    }
    state.SetItemsProcessed(state.iterations());
    pool.close();
    threads->close();
}
BENCHMARK(BM_MakeAlgorithm)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
