// Clang thread-safety attributes and an annotated mutex, so `-Wthread-safety` can check which lock
// guards which member. Under g++ the macros expand to nothing and the types are thin wrappers.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define QX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QX_THREAD_ANNOTATION(x)
#endif

#define QX_CAPABILITY(x) QX_THREAD_ANNOTATION(capability(x))
#define QX_SCOPED_CAPABILITY QX_THREAD_ANNOTATION(scoped_lockable)
#define QX_GUARDED_BY(x) QX_THREAD_ANNOTATION(guarded_by(x))
#define QX_PT_GUARDED_BY(x) QX_THREAD_ANNOTATION(pt_guarded_by(x))
#define QX_ACQUIRED_BEFORE(...) QX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QX_ACQUIRED_AFTER(...) QX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QX_REQUIRES(...) QX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QX_ACQUIRE(...) QX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QX_TRY_ACQUIRE(...) QX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QX_RELEASE(...) QX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QX_EXCLUDES(...) QX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QX_RETURN_CAPABILITY(x) QX_THREAD_ANNOTATION(lock_returned(x))
#define QX_NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qx {

// std::mutex with a capability the analysis can follow.
class QX_CAPABILITY("mutex") mutex {
public:
    mutex() = default;
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock() QX_ACQUIRE() { m_.lock(); }
    bool try_lock() QX_TRY_ACQUIRE(true) { return m_.try_lock(); }
    void unlock() QX_RELEASE() { m_.unlock(); }
    std::mutex& native() QX_RETURN_CAPABILITY(this) { return m_; }

private:
    std::mutex m_;
};

// std::recursive_mutex with a capability.
class QX_CAPABILITY("mutex") recursive_mutex {
public:
    recursive_mutex() = default;
    recursive_mutex(const recursive_mutex&) = delete;
    recursive_mutex& operator=(const recursive_mutex&) = delete;

    void lock() QX_ACQUIRE() { m_.lock(); }
    bool try_lock() QX_TRY_ACQUIRE(true) { return m_.try_lock(); }
    void unlock() QX_RELEASE() { m_.unlock(); }

private:
    std::recursive_mutex m_;
};

// Scoped lock of any of the above.
template <typename Mutex>
class QX_SCOPED_CAPABILITY lock_guard {
public:
    explicit lock_guard(Mutex& m) QX_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~lock_guard() QX_RELEASE() { m_.unlock(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    Mutex& m_;
};

// Scoped lock that a condition variable can wait on (qx::mutex only): wait(cv, pred) keeps the
// capability held from the analysis' point of view, as the mutex is held again on return.
class QX_SCOPED_CAPABILITY unique_lock {
public:
    explicit unique_lock(mutex& m) QX_ACQUIRE(m) : lock_(m.native()) {}
    ~unique_lock() QX_RELEASE() = default;
    unique_lock(const unique_lock&) = delete;
    unique_lock& operator=(const unique_lock&) = delete;

    template <typename Pred>
    void wait(std::condition_variable& cv, Pred pred) { cv.wait(lock_, std::move(pred)); }
    template <typename Duration, typename Pred>
    bool wait_for(std::condition_variable& cv, Duration d, Pred pred) {
        return cv.wait_for(lock_, d, std::move(pred));
    }
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace qx
