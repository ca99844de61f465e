// The process-wide binding to the crypto plug-in: it loads the library once, owns the one plug-in
// context every operation shares and offers the payload cipher, random bytes and the message hash.
// Its operations make one plug-in instance per call and so run on any number of threads at once;
// the recursive operations lock serialises only what shares plug-in state (the context's creation
// and replacement, and the callers' shared instances, see orvcrypto/README.md).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "crypto-plugin-headers/orvwrappers.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/secure_string.h"
#include "libcommon/tools/thread_annotations.h"

namespace qx {

using auth_symmkey = bytes;  // a session key as a password-protected key blob
using auth_iv = bytes;
using auth_pass = secure_string;

// File name of the plug-in, looked up through the dynamic loader's search path.
extern const char* const cryptoplugin;

// A library opened with dlopen; closed when the last holder releases it.
class SharedLibOwner_Linux {
public:
    explicit SharedLibOwner_Linux(std::string Path) : path(std::move(Path)) {}
    ~SharedLibOwner_Linux();
    SharedLibOwner_Linux(const SharedLibOwner_Linux&) = delete;
    SharedLibOwner_Linux& operator=(const SharedLibOwner_Linux&) = delete;

    // Opens path with every symbol bound at once; false when the loader refuses it.
    bool load();

    std::string path;
    bool isInit = false;
    void* libHandle = nullptr;
};
using cryptlib_ptr = std::shared_ptr<SharedLibOwner_Linux>;

struct CryptoInitBySeq {
    bytes seq;
    bool needBlockByRand = false;
};

template <typename Params>
class BaseCrypt;

// Creator of a plug-in context from a seed; destroys the context when the last holder goes.
template <>
class BaseCrypt<CryptoInitBySeq> {
public:
    BaseCrypt(void* lib, CryptoInitBySeq params) : libH(lib), initParams(std::move(params)) {}
    ~BaseCrypt();
    BaseCrypt(const BaseCrypt&) = delete;
    BaseCrypt& operator=(const BaseCrypt&) = delete;

    // Resolves the seven context entry points; an unresolved name raises code 12 with the error
    // number.
    void loadFunctions();
    // createCryptoContextByParams over the seed; a failure raises code 12 with the plug-in's code.
    void create_context();
    // The same two steps, giving the number instead of raising it (0 on success).
    int try_load_functions() noexcept;
    int try_create_context() noexcept;

    void* libH = nullptr;
    bool isInit = false;
    orv_context* cryptoContext = nullptr;
    CryptoInitBySeq initParams;
    bool createCryptoContextHere = false;
    decltype(&::Hmac_getData_KeySizes) Hmac_getData_KeySizes = nullptr;
    decltype(&::destroyMemory) destroyMemory = nullptr;
    decltype(&::createKkp) createKkp = nullptr;
    decltype(&::destroyCryptoContext) destroyCryptoContext = nullptr;
    decltype(&::createCryptoContext) createCryptoContext = nullptr;
    decltype(&::createCryptoContextBySignSeq) createCryptoContextBySignSeq = nullptr;
    decltype(&::createCryptoContextByParams) createCryptoContextByParams = nullptr;
    decltype(&::destroyMemory) func_destroyMemory = nullptr;
};
using basecrypt_owner_ptr = std::shared_ptr<BaseCrypt<CryptoInitBySeq>>;

// The shared plug-in context; every copy keeps its creator, and so the context, alive.
class crypto_context {
public:
    crypto_context(decltype(&::destroyMemory) destroy, basecrypt_owner_ptr owner, orv_context* context)
        : func_destroyMemory(destroy), owner_(std::move(owner)), context_(context) {}

    orv_context* get_cryptoContext() const { return context_; }

    // Copies a block the plug-in returned into an owner that releases it.
    LibMemoryOwner own(void* block, std::uint32_t size) const { return LibMemoryOwner(func_destroyMemory, context_, block, size); }

    decltype(&::destroyMemory) func_destroyMemory = nullptr;

private:
    basecrypt_owner_ptr owner_;
    orv_context* context_ = nullptr;
};
using basecrypt_ptr = std::shared_ptr<crypto_context>;

class crypto {
public:
    crypto(const crypto&) = delete;
    crypto& operator=(const crypto&) = delete;

    // The one binding, loading the plug-in on the first call; a plug-in that cannot be loaded
    // gives code 12 with 22 and the next call tries again.
    static crypto& instance();
    static cryptlib_ptr get_lib();
    // A held lock on the plug-in operations lock.
    static std::unique_lock<recursive_mutex> lock_operations();
    // The shared context, created on first use (ten attempts).
    static basecrypt_ptr build_context();
    static void preload();

    // The block cipher in CBC under a session-key blob opened with Password. The message is
    // padded with 0xFF to a multiple of 16 bytes, at least 16; decrypt keeps that padding.
    static bytes encrypt(const auth_symmkey& Key, const auth_pass& Password, const auth_iv& Iv, const bytes& Message);
    static bytes decrypt(const auth_symmkey& Key, const auth_pass& Password, const auth_iv& Iv, const bytes& Message);

    static auth_iv get_iv();     // 16 random bytes
    static auth_iv get_salt();   // 32 random bytes
    static bytes get_random(long Count);

    // 64-byte GOST R 34.11-2012 digest of a non-empty message.
    static bytes get_hash(const bytes& Message);
    static bool compare_hash(const bytes& Message, const bytes& Hash);

    // Bytes from the operating system's secure random source.
    static bytes std_random(std::size_t Size);
    static void std_random(unsigned char* Out, std::size_t Size);

    static void require_external_context();
    static void install_context(basecrypt_ptr Context);

    bool sequence_checker(const bytes&) const { return false; }

    // Tests point the first load at another file; without effect once the plug-in is loaded.
    static void set_plugin_file(std::string Path);

    // Wrappers whose names were resolved once for the process, copied into the per-call ones.
    struct entry_points {
        Symmetric symmetric{nullptr, nullptr, SymmAlgDef::Gost_34_12, SymmAlgMode::cbc, false};
        Hash hash{nullptr, nullptr, HashAlgDef::gost, HashLen::hash_512_bit, false};
        Random random{nullptr, nullptr, RandomAlgDef::GostP1323565_1006_2017, false};
    };
    // Resolved on first use; an unresolved name raises code 12 and the next call tries again.
    static const entry_points& entries();

private:
    explicit crypto(cryptlib_ptr Lib) : cryptolib_(std::move(Lib)) {}
    static bytes random_bytes(long Count);
    // The shared context when there is one, without the operations lock.
    static basecrypt_ptr current_context() QX_EXCLUDES(context_mutex_);

    // Lock order: operations_, then context_mutex_, then mutex_ / entries_mutex_.
    cryptlib_ptr cryptolib_;  // constant after construction
    basecrypt_ptr crypto_context_ QX_GUARDED_BY(context_mutex_);
    std::unique_ptr<entry_points> entries_ QX_GUARDED_BY(entries_mutex_);  // set once, then constant
    std::atomic<const entry_points*> entries_ready_{nullptr};              // entries_ once set

    static std::atomic<crypto*> instance_;
    static mutex mutex_;                  // guards the creation of instance_ and plugin_file_
    static recursive_mutex operations_;   // serialises the context's creation and replacement, and shared instances
    static mutex context_mutex_;          // guards crypto_context_ for its short reads and writes
    static mutex entries_mutex_;          // guards the first resolution of entries_
    static bool external_context_required_ QX_GUARDED_BY(operations_);
    static std::string plugin_file_ QX_GUARDED_BY(mutex_);
};

}  // namespace qx
