// Scope guard over one C handle: the traits type says how the handle is released.
#pragma once

#include <utility>

#include <glib.h>

namespace qx {

template <typename T>
struct raii_traits;

template <>
struct raii_traits<GError*> {
    static void release(GError* error) { g_error_free(error); }
};

template <typename T, typename Traits = raii_traits<T>>
class raii {
public:
    raii() = default;
    explicit raii(T handle) : object_(handle) {}
    ~raii() { reset(); }

    raii(const raii&) = delete;
    raii& operator=(const raii&) = delete;
    raii(raii&& other) noexcept : object_(std::exchange(other.object_, T{})) {}
    raii& operator=(raii&& other) noexcept {
        if (this != &other) reset(std::exchange(other.object_, T{}));
        return *this;
    }

    T get() const { return object_; }
    explicit operator bool() const { return object_ != T{}; }

    // Releases the held handle and hands out the slot for a C call to fill (GError** style).
    T* out() {
        reset();
        return &object_;
    }

    void reset(T handle = T{}) {
        if (object_ != T{}) Traits::release(object_);
        object_ = handle;
    }

    T release() { return std::exchange(object_, T{}); }

private:
    T object_{};
};

using gerror_guard = raii<GError*>;

}  // namespace qx
