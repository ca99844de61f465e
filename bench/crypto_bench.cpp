// Throughput of the crypto binding's payload cipher and of building prepared Diffie-Hellman
// instances.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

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
