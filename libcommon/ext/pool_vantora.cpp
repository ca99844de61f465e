#include "libcommon/ext/pool_vantora.h"

#include <chrono>
#include <exception>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/os/qxlssyslog.h"

namespace qx {

namespace {

// A prepared instance together with what its plug-in instance depends on.
struct prepared {
    prepared(cryptlib_ptr Lib, basecrypt_ptr Context)
        : lib(std::move(Lib)), context(std::move(Context)),
          dh(lib->libHandle, context->get_cryptoContext(), DiffieHellmanAlgDef::Vantora, true) {}
    cryptlib_ptr lib;
    basecrypt_ptr context;
    DiffieHellman dh;  // released first
};

}  // namespace

pool_vantora::~pool_vantora() {
    close();
}

void pool_vantora::init(thread_pool_ptr Pool, const bytes& Kkp, const secure_string& Password, std::size_t Count) {
    kkp_server_ = Kkp;
    kkp_server_pass_ = Password;
    pool_ = std::move(Pool);
    algcount_ = Count;
    lock_guard lock(mutex_);
    closed_ = false;
    queue_refill();
}

void pool_vantora::queue_refill() {
    if (!pool_) qxls_exception::throw_exception(e_internal, exception_codes::undefined);
    initializer_ = pool_->execute([this] { reinit_impl(); });
    ++refills_;
}

pool_vantora::algorithm_ptr pool_vantora::get_diffyhellman() {
    algorithm_ptr algorithm;
    std::size_t remaining = 0;
    {
        lock_guard lock(mutex_);
        if (!algorithm_.empty()) {
            algorithm = std::move(algorithm_.front());
            algorithm_.pop_front();
            remaining = algorithm_.size();
        }
    }
    if (!algorithm) algorithm = make_algorithm();
    lock_guard lock(mutex_);
    // The count first: testing the future waits up to a millisecond.
    if (!closed_ && remaining < algcount_ / 2 && initializer_.is_signal()) queue_refill();
    return algorithm;
}

void pool_vantora::close() {
    thread_pool::future last;
    {
        lock_guard lock(mutex_);
        closed_ = true;
        last = initializer_;
    }
    // No limit: the refill refers to this object.
    last.wait(std::chrono::milliseconds(0));
    lock_guard lock(mutex_);
    algorithm_.clear();
}

pool_vantora::algorithm_ptr pool_vantora::make_algorithm() {
    // Builds run one after the other, as the handshakes' own plug-in steps do.
    auto lock = crypto::lock_operations();
    basecrypt_ptr context = crypto::build_context();
    cryptlib_ptr lib = crypto::get_lib();
    auto holder = std::make_shared<prepared>(std::move(lib), std::move(context));
    DiffieHellman& dh = holder->dh;
    dh.init();  // a failure is already the coded error (code 12)
    std::int32_t error = 0;
    dh.DiffieHellman_importByPass(dh.diffHellInst, kkp_server_.data(), static_cast<std::uint32_t>(kkp_server_.size()),
                                  kkp_server_pass_->c_str(), &error);
    if (error != 0)
        qxls_exception::throw_exception(e_internal, exception_codes::cryptoplugin_error, true, QX_FILE, __LINE__, error);
    return algorithm_ptr(holder, &holder->dh);
}

void pool_vantora::reinit_impl() {
    try {
        for (;;) {
            algorithm_ptr algorithm = make_algorithm();
            lock_guard lock(mutex_);
            // A pool being closed takes nothing more.
            if (closed_) break;
            algorithm_.push_back(std::move(algorithm));
            if (algorithm_.size() > algcount_) break;
        }
    } catch (...) {
        report_current_exception(QX_FILE, __LINE__);
    }
}

std::size_t pool_vantora::size() {
    lock_guard lock(mutex_);
    return algorithm_.size();
}

bool pool_vantora::wait_refill(std::chrono::milliseconds Timeout) {
    thread_pool::future last;
    {
        lock_guard lock(mutex_);
        if (refills_ == 0) return true;
        last = initializer_;
    }
    return last.wait(Timeout);
}

std::size_t pool_vantora::refill_count() {
    lock_guard lock(mutex_);
    return refills_;
}

}  // namespace qx
