// The references the crypto benchmarks are measured against, in the same run: OpenSSL's EVP with
// the GOST provider, the cipher keyed once and only its IV set per call, and its Streebog-512.
// Each runs in a private library context, as the plug-in's own cipher does.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace gost_ref {

struct library {
    OSSL_LIB_CTX* ctx = nullptr;
    EVP_CIPHER* cbc = nullptr;
    EVP_MD* streebog512 = nullptr;

    static library& get() {
        static library* lib = new library;  // kept for the process, like the plug-in's
        return *lib;
    }

private:
    library() {
        ctx = OSSL_LIB_CTX_new();
        if (ctx == nullptr || OSSL_PROVIDER_load(ctx, "gostprov") == nullptr) {
            std::string text = OpenSSL_version(OPENSSL_MODULES_DIR);
            const auto first = text.find('"'), last = text.rfind('"');
            if (first != std::string::npos && last > first) {
                OSSL_PROVIDER_set_default_search_path(ctx, text.substr(first + 1, last - first - 1).c_str());
                if (OSSL_PROVIDER_load(ctx, "gostprov") == nullptr) throw std::runtime_error("no GOST provider");
            }
        }
        cbc = EVP_CIPHER_fetch(ctx, "kuznyechik-cbc", nullptr);
        streebog512 = EVP_MD_fetch(ctx, "md_gost12_512", nullptr);
        if (cbc == nullptr || streebog512 == nullptr) throw std::runtime_error("no GOST algorithms");
    }
};

// Kuznyechik-CBC keyed once.
class keyed_cbc {
public:
    explicit keyed_cbc(const std::uint8_t* key) : ctx_(EVP_CIPHER_CTX_new()) {
        const std::uint8_t iv[16] = {};
        if (ctx_ == nullptr || EVP_CipherInit_ex2(ctx_, library::get().cbc, key, iv, 1, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1)
            throw std::runtime_error("no keyed cipher");
    }
    ~keyed_cbc() { EVP_CIPHER_CTX_free(ctx_); }
    keyed_cbc(const keyed_cbc&) = delete;
    keyed_cbc& operator=(const keyed_cbc&) = delete;

    void run(bool encrypt, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, int size) {
        int len = 0, fin = 0;
        if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr) != 1 ||
            EVP_CipherUpdate(ctx_, out, &len, in, size) != 1 || EVP_CipherFinal_ex(ctx_, out + len, &fin) != 1)
            throw std::runtime_error("cipher failed");
    }

private:
    EVP_CIPHER_CTX* ctx_;
};

inline void streebog512(const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
    unsigned int n = 0;
    if (EVP_Digest(data, size, out, &n, library::get().streebog512, nullptr) != 1 || n != 64)
        throw std::runtime_error("digest failed");
}

// Seconds taken by count calls of f.
template <typename F>
double seconds_of(long count, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Calls per second of f on each of `threads` threads at once (each with its own state from
// make()), over at least `count` calls per thread.
template <typename Make>
double throughput(int threads, long count, Make&& make) {
    std::vector<std::thread> pool;
    std::vector<double> seconds(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            auto f = make();
            seconds[static_cast<std::size_t>(t)] = seconds_of(count, f);
        });
    }
    for (auto& th : pool) th.join();
    double slowest = 0;
    for (double s : seconds) slowest = s > slowest ? s : slowest;
    return static_cast<double>(count) * threads / slowest;
}

}  // namespace gost_ref
