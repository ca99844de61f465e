// Loading of the crypto plug-in, the shared context and the binding's operations.
#include "libcommon/ext/cryptoplugin.h"

#include <dlfcn.h>
#include <sys/random.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>
#include <stdexcept>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/os/qxlssyslog.h"

namespace qx {

// Runs the cipher, hash and random operations through short-lived wrapper instances over one
// lazily loaded plug-in. An operation takes the shared context from build_context and the resolved
// names from entries, copies those names into its own wrapper, initialises it and turns a nonzero
// error number into an exception. The binding, the name table and the context are each created on
// first need, with a cheap check first and a second one under the creating lock. Each operation
// holds its own shared pointer to the context, so replacing the context does not destroy it under
// a running call.
const char* const cryptoplugin = "liborvcrypto.so";

std::atomic<crypto*> crypto::instance_{nullptr};
mutex crypto::mutex_;
recursive_mutex crypto::operations_;
mutex crypto::context_mutex_;
mutex crypto::entries_mutex_;
// Turned on by require_external_context; install_context leaves it on, which is harmless to
// build_context because an installed context is returned before the flag is tested.
bool crypto::external_context_required_ = false;
std::string crypto::plugin_file_ = cryptoplugin;

namespace {

constexpr std::size_t block_size = 16;
constexpr int context_attempts = 10;

[[noreturn]] void plugin_error(int code, int line) {
    qxls_exception::throw_exception(e_internal, exception_codes::cryptoplugin_error, true, QX_FILE, line, code);
}

// Where dlopen looks for a bare library name from this program: the run paths, LD_LIBRARY_PATH
// and the system folders (then the ld.so cache); for a path, its folder.
std::string searched_folders(const std::string& file) {
    if (file.find('/') != std::string::npos) {
        const std::string::size_type slash = file.rfind('/');
        // "/opt/x/lib.so" gives "/opt/x"; a file directly under the root has its slash at 0, where
        // substr would give an empty string, so "/" is returned instead.
        return slash == 0 ? "/" : file.substr(0, slash);
    }
    std::string out;
    void* self = ::dlopen(nullptr, RTLD_LAZY);
    Dl_serinfo size{};
    if (self != nullptr && ::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        // Dl_serinfo is a header followed by a variable number of entries, so it needs raw storage
        // of the size dlinfo reported. Elements of max_align_t give the alignment, and the + 1
        // makes up for the division rounding down.
        std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
        auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
        // RTLD_DI_SERINFO expects dls_size and dls_cnt to be filled in already, so the size
        // request is repeated on the real buffer before the paths are asked for.
        if (::dlinfo(self, RTLD_DI_SERINFOSIZE, info) == 0 && ::dlinfo(self, RTLD_DI_SERINFO, info) == 0)
            for (unsigned i = 0; i < info->dls_cnt; ++i) {
                if (!out.empty()) out += ", ";
                out += info->dls_serpath[i].dls_name;
            }
    }
    if (self != nullptr) ::dlclose(self);
    out += out.empty() ? "the ld.so cache" : " and the ld.so cache";
    return out;
}

// The plug-in cannot be loaded: code 12 as every plug-in failure, with what an operator needs.
[[noreturn, gnu::noinline]] void plugin_missing(const std::string& file, const char* why, int line) {
    std::string text = format::format_v(exception_codes::get_message(exception_codes::cryptoplugin_error), 22);
    text += ": cannot load the crypto plug-in " + file;
    // The reason is copied into text before searched_folders runs, because its own dl calls may
    // overwrite the string that dlerror returned.
    if (why != nullptr) text += std::string(" (") + why + ")";
    text += "; folders searched: " + searched_folders(file);
    throw qxls_exception(e_internal, qxls_exception::converter(e_internal, text), exception_codes::cryptoplugin_error,
                         qxls_exception::trace_ptr(qxls_exception::capture_trace()), QX_FILE, line);
}

void check(std::int32_t error, int line) {
    if (error != 0) plugin_error(error, line);
}

// The plug-in takes 32-bit lengths. A larger size is refused here, since a plain cast would drop
// the high bits: 4294967297 would become 1.
std::uint32_t size32(std::size_t size, int line) {
    if (size > std::numeric_limits<std::uint32_t>::max())
        qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, true, QX_FILE, line);
    return static_cast<std::uint32_t>(size);
}

// Runs the cipher steps shared by encrypt and decrypt: the keyed instance and the IV check. The
// instance is this call's own, so no lock is taken: the plug-in keeps its session-key cache
// under its own mutex (orvcrypto/README.md).
template <typename Body>
bytes with_session_key(const auth_symmkey& Key, const auth_pass& Password, const auth_iv& Iv, Body&& body) {
    // This local pointer keeps the context alive until body has returned, even if another thread
    // installs a different one meanwhile.
    basecrypt_ptr context = crypto::build_context();
    const crypto::entry_points& entries = crypto::entries();
    Symmetric symm(entries.symmetric.libH, context->get_cryptoContext(), SymmAlgDef::Gost_34_12, SymmAlgMode::cbc, true);
    symm.copy_entries(entries.symmetric);
    symm.init();
    std::int32_t error = 0;
    symm.sym_importKeyByPass(symm.symmInst, Password->c_str(), Key.data(), size32(Key.size(), __LINE__), &error);
    check(error, __LINE__);
    // The expected length comes from the initialised instance, so this test has to follow init; it
    // also runs before body hands the IV to the plug-in.
    if (Iv.size() != symm.data_.ivSize)
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
    return body(symm);
}

}  // namespace

SharedLibOwner_Linux::~SharedLibOwner_Linux() {
    // isInit is set by crypto::instance after a successful load, not by load itself, so an owner
    // whose dlopen failed closes nothing.
    if (isInit && libHandle != nullptr) ::dlclose(libHandle);
}

bool SharedLibOwner_Linux::load() {
    // On failure the handle stays null and the loader's reason waits in dlerror, which instance
    // reads straight after.
    libHandle = ::dlopen(path.c_str(), RTLD_NOW);
    return libHandle != nullptr;
}

BaseCrypt<CryptoInitBySeq>::~BaseCrypt() {
    // Only a context that try_create_context made here is destroyed. The library must still be
    // loaded at this point, as the function pointer leads into it.
    if (isInit && createCryptoContextHere && destroyCryptoContext != nullptr) destroyCryptoContext(cryptoContext);
    secure_wipe(initParams.seq.data(), initParams.seq.size());
}

int BaseCrypt<CryptoInitBySeq>::try_load_functions() noexcept {
    // Each lookup runs only while e is 0, so the first unresolved name stops the chain and its
    // error number is what the caller gets.
    int e = orv_detail::try_resolve(libH, "Hmac_getData_KeySizes", Hmac_getData_KeySizes);
    if (e == 0) e = orv_detail::try_resolve(libH, "destroyMemory", destroyMemory);
    if (e == 0) e = orv_detail::try_resolve(libH, "createKkp", createKkp);
    if (e == 0) e = orv_detail::try_resolve(libH, "destroyCryptoContext", destroyCryptoContext);
    if (e == 0) e = orv_detail::try_resolve(libH, "createCryptoContext", createCryptoContext);
    if (e == 0) e = orv_detail::try_resolve(libH, "createCryptoContextBySignSeq", createCryptoContextBySignSeq);
    if (e == 0) e = orv_detail::try_resolve(libH, "createCryptoContextByParams", createCryptoContextByParams);
    if (e == 0) func_destroyMemory = destroyMemory;
    return e;
}

void BaseCrypt<CryptoInitBySeq>::loadFunctions() {
    if (int e = try_load_functions(); e != 0) orv_detail::fail(e);
}

int BaseCrypt<CryptoInitBySeq>::try_create_context() noexcept {
    // Guards against a call before try_load_functions has resolved the entry point.
    if (createCryptoContextByParams == nullptr) return EINVAL;
    SeqParams params{};
    params.typeOfParams = orv_detail::value(TypeOfParams::seq);
    params.needRandomBlock = initParams.needBlockByRand;
    // params only points at the seed; the bytes stay in initParams, which outlives the call and is
    // wiped in the destructor.
    params.seq = initParams.seq.data();
    params.lenOfSeq = static_cast<std::uint32_t>(initParams.seq.size());
    std::int32_t error = 0;
    orv_context* context = createCryptoContextByParams(&params, &error);
    if (int e = orv_detail::creation_error(context, error); e != 0) return e;
    // The members change only after creation_error has accepted both the pointer and the number,
    // so the destructor never acts on a failed attempt.
    cryptoContext = context;
    createCryptoContextHere = true;
    isInit = true;
    return 0;
}

void BaseCrypt<CryptoInitBySeq>::create_context() {
    if (int e = try_create_context(); e != 0) orv_detail::fail(e);
}

crypto& crypto::instance() {
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees the fully built object, and later calls take no lock.
    crypto* self = instance_.load(std::memory_order_acquire);
    if (self != nullptr) return *self;
    lock_guard lock(mutex_);
    self = instance_.load(std::memory_order_acquire);
    if (self != nullptr) return *self;
    auto lib = std::make_shared<SharedLibOwner_Linux>(plugin_file_);
    if (!lib->load()) plugin_missing(plugin_file_, ::dlerror(), __LINE__);
    lib->isInit = true;
    // Lives as long as the process; the library is never unloaded.
    self = new crypto(std::move(lib));
    instance_.store(self, std::memory_order_release);
    return *self;
}

const crypto::entry_points& crypto::entries() {
    crypto& self = instance();
    if (const entry_points* ready = self.entries_ready_.load(std::memory_order_acquire)) return *ready;
    lock_guard lock(entries_mutex_);
    if (!self.entries_) {
        // The table is built in a local owner, so an exception from any lookup discards the
        // partial table and leaves entries_ empty for another try.
        auto e = std::make_unique<entry_points>();
        void* handle = self.cryptolib_->libHandle;
        e->symmetric.libH = handle;
        e->hash.libH = handle;
        e->random.libH = handle;
        e->symmetric.loadFunctions();
        e->hash.resolve_all();
        e->random.resolve_all();
        self.entries_ = std::move(e);
        // Published last, after every name is resolved, because readers on the fast path use the
        // table without the mutex.
        self.entries_ready_.store(self.entries_.get(), std::memory_order_release);
    }
    return *self.entries_;
}

cryptlib_ptr crypto::get_lib() {
    return instance().cryptolib_;
}

std::unique_lock<recursive_mutex> crypto::lock_operations() {
    // The mutex is recursive, so a thread already holding this lock can call build_context or
    // install_context without blocking itself.
    return std::unique_lock<recursive_mutex>(operations_);
}

void crypto::set_plugin_file(std::string Path) {
    lock_guard lock(mutex_);
    plugin_file_ = std::move(Path);
}

basecrypt_ptr crypto::current_context() {
    // The binding is obtained before context_mutex_ is taken, so a slow first load of the library
    // does not happen under that mutex. The result is null when no context exists yet.
    crypto& self = instance();
    lock_guard lock(context_mutex_);
    return self.crypto_context_;
}

// The lock analysis cannot follow the std::unique_lock that lock_operations hands out.
basecrypt_ptr crypto::build_context() QX_NO_THREAD_SAFETY_ANALYSIS {
    // Once the context exists, which is nearly always, no operations lock is taken.
    if (basecrypt_ptr context = current_context()) return context;
    auto lock = lock_operations();
    crypto& self = instance();
    // Another thread may have created the context while this one waited for the operations lock.
    if (basecrypt_ptr context = current_context()) return context;
    if (external_context_required_) throw std::runtime_error("The service crypto context has not been initialized");
    for (int attempt = 0; attempt < context_attempts; ++attempt) {
        // Each attempt uses a new creator and a fresh seed. The seed comes from std_random because
        // random_bytes itself needs a context and would lead back here.
        auto creator = std::make_shared<BaseCrypt<CryptoInitBySeq>>(self.cryptolib_->libHandle,
                                                                   CryptoInitBySeq{std_random(32), false});
        int code = creator->try_load_functions();
        if (code == 0) code = creator->try_create_context();
        if (code != 0) {
            syslog::write(JornalError, "Cryptoplugin: %d (%s:%d)", code, QX_FILE, __LINE__);
            continue;
        }
        // The creator is handed over as the owner, so its destructor, which destroys the plug-in
        // context, runs only after the last crypto_context holder is gone.
        auto context = std::make_shared<crypto_context>(creator->func_destroyMemory, creator, creator->cryptoContext);
        lock_guard store(context_mutex_);
        self.crypto_context_ = context;
        return context;
    }
    throw std::runtime_error("Cannot initialize crypto provider");
}

void crypto::preload() {
    build_context();
}

bytes crypto::encrypt(const auth_symmkey& Key, const auth_pass& Password, const auth_iv& Iv, const bytes& Message) {
    return with_session_key(Key, Password, Iv, [&](Symmetric& symm) {
        // Up to whole blocks, at least one: an exact multiple gets no padding.
        std::size_t padded = (Message.size() + block_size - 1) / block_size * block_size;
        // The rounding above turns 20 bytes into 32 and leaves 16 at 16, but gives 0 for an empty
        // message, which becomes one block of 0xFF bytes.
        if (padded == 0) padded = block_size;
        bytes buffer(Message);
        buffer.resize(padded, 0xFF);
        const std::uint32_t n = size32(buffer.size(), __LINE__);
        std::int32_t error = 0;
        // Encrypts in place: buffer is a private copy, so the caller's message is untouched.
        symm.sym_encrypt(symm.symmInst, buffer.data(), n, buffer.data(), n, Iv.data(), size32(Iv.size(), __LINE__), &error);
        check(error, __LINE__);
        return buffer;
    });
}

bytes crypto::decrypt(const auth_symmkey& Key, const auth_pass& Password, const auth_iv& Iv, const bytes& Message) {
    return with_session_key(Key, Password, Iv, [&](Symmetric& symm) {
        bytes output(Message.size(), 0);
        const std::uint32_t n = size32(Message.size(), __LINE__);
        std::int32_t error = 0;
        symm.sym_decrypt(symm.symmInst, Message.data(), n, output.data(), n, Iv.data(), size32(Iv.size(), __LINE__), &error);
        check(error, __LINE__);
        return output;
    });
}

bytes crypto::random_bytes(long Count) {
    // A per-call instance over the shared context: no operations lock.
    basecrypt_ptr context = build_context();
    const entry_points& entries = crypto::entries();
    Random random(entries.random.libH, context->get_cryptoContext(), RandomAlgDef::GostP1323565_1006_2017, true);
    random.copy_entries(entries.random);
    random.init();
    // Checked before the cast, which would turn -1 into the largest size_t value.
    if (Count < 0) throw std::length_error("negative count of random bytes");
    bytes buffer(static_cast<std::size_t>(Count), 0);
    // A count of zero returns an empty result without calling the generator.
    if (!buffer.empty()) {
        std::int32_t error = 0;
        random.genRandSeq(context->get_cryptoContext(), random.randInstance, buffer.data(), size32(buffer.size(), __LINE__), &error);
        check(error, __LINE__);
    }
    return buffer;
}

auth_iv crypto::get_iv() {
    return random_bytes(16);
}

auth_iv crypto::get_salt() {
    return random_bytes(32);
}

bytes crypto::get_random(long Count) {
    return random_bytes(Count);
}

bytes crypto::get_hash(const bytes& Message) {
    // An empty message raises an exception, so compare_hash raises too instead of returning false
    // for one.
    if (Message.empty()) qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, true, QX_FILE, __LINE__);
    // The plug-in's digest runs on any number of threads at once: no operations lock here.
    basecrypt_ptr context = build_context();
    const entry_points& entries = crypto::entries();
    Hash hash(entries.hash.libH, context->get_cryptoContext(), HashAlgDef::gost, HashLen::hash_512_bit, true);
    hash.copy_entries(entries.hash);
    hash.init();
    bytes digest(64, 0);
    std::int32_t error = 0;
    hash.compHash(hash.hashInst, Message.data(), size32(Message.size(), __LINE__), digest.data(), &error);
    check(error, __LINE__);
    return digest;
}

bool crypto::compare_hash(const bytes& Message, const bytes& Hash) {
    const bytes digest = get_hash(Message);
    if (digest.size() != Hash.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered over all bytes with no early exit, so the time taken does not show
    // where the first mismatch lies. One pair such as 0x5A and 0x5B sets diff to 1, and later
    // equal bytes cannot clear it.
    for (std::size_t i = 0; i < digest.size(); ++i) diff |= static_cast<unsigned char>(digest[i] ^ Hash[i]);
    return diff == 0;
}

void crypto::std_random(unsigned char* Out, std::size_t Size) {
    std::size_t done = 0;
    while (done < Size) {
        // getrandom may deliver fewer bytes than asked for, so each round continues at Out + done;
        // a call interrupted by a signal before delivering anything is simply repeated.
        const ssize_t n = ::getrandom(Out + done, Size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
        }
        done += static_cast<std::size_t>(n);
    }
}

bytes crypto::std_random(std::size_t Size) {
    bytes out(Size, 0);
    std_random(out.data(), out.size());
    return out;
}

void crypto::require_external_context() QX_NO_THREAD_SAFETY_ANALYSIS {
    auto lock = lock_operations();
    external_context_required_ = true;
    // Reads the pointer directly instead of calling instance, so setting the requirement does not
    // load the plug-in.
    if (crypto* self = instance_.load(std::memory_order_acquire)) {
        // Declared before the context_mutex_ guard and therefore destroyed after it: if this was
        // the last reference, the plug-in context is torn down with that mutex already released.
        // Until install_context supplies a new one, build_context throws.
        basecrypt_ptr dropped;
        lock_guard store(context_mutex_);
        dropped.swap(self->crypto_context_);
    }
}

void crypto::install_context(basecrypt_ptr Context) QX_NO_THREAD_SAFETY_ANALYSIS {
    // Validated before any lock is taken or the plug-in loaded, so a refused context leaves the
    // current one in place.
    if (!Context || Context->get_cryptoContext() == nullptr || Context->func_destroyMemory == nullptr)
        throw std::invalid_argument("Invalid external crypto context");
    auto lock = lock_operations();
    crypto& self = instance();
    lock_guard store(context_mutex_);
    self.crypto_context_ = std::move(Context);
}

}  // namespace qx
