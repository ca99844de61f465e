// Strings for passwords and passphrases: their storage is overwritten with zeros before release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace qx {

// Zeroes n bytes in a way the optimiser may not drop.
inline void secure_wipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) ::explicit_bzero(p, n);
}

// Stateless allocator that zeroes every block before handing it back. Upstream does the actual
// allocation; it is replaceable so that tests can look at a block as it is released.
template <typename T, typename Upstream = std::allocator<T>>
class secure_allocator {
public:
    using value_type = T;
    using upstream_type = Upstream;
    template <typename U>
    struct rebind {
        using other = secure_allocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
    };

    secure_allocator() noexcept = default;
    template <typename U, typename V>
    secure_allocator(const secure_allocator<U, V>&) noexcept {}

    T* allocate(std::size_t n) {
        Upstream upstream;
        return std::allocator_traits<Upstream>::allocate(upstream, n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (p == nullptr) return;
        secure_wipe(p, n * sizeof(T));
        Upstream upstream;
        std::allocator_traits<Upstream>::deallocate(upstream, p, n);
    }

    template <typename U, typename V>
    bool operator==(const secure_allocator<U, V>&) const noexcept {
        return true;
    }
};

using sstring = std::basic_string<char, std::char_traits<char>, secure_allocator<char>>;

class secure_string {
public:
    secure_string() = default;
    secure_string(const char* text) : string_(text != nullptr ? text : "") {}
    secure_string(const std::string& text) : string_(text.data(), text.size()) {}
    secure_string(const secure_string& other) : string_(other.string_) {}
    // The moved-from object still wipes its own buffer when it is destroyed.
    secure_string(secure_string&& other) noexcept : string_(std::move(other.string_)) {}
    ~secure_string() { wipe(); }

    secure_string& operator=(const secure_string& other) {
        if (this != &other) assign(other.string_.data(), other.string_.size());
        return *this;
    }
    secure_string& operator=(secure_string&& other) noexcept {
        if (this != &other) {
            wipe();
            string_ = std::move(other.string_);
        }
        return *this;
    }
    secure_string& operator=(const char* text) {
        const char* t = text != nullptr ? text : "";
        assign(t, std::strlen(t));
        return *this;
    }
    secure_string& operator=(const std::string& text) {
        assign(text.data(), text.size());
        return *this;
    }

    bool operator==(const secure_string& other) const { return string_ == other.string_; }
    bool operator!=(const secure_string& other) const { return !(*this == other); }

    sstring* operator->() { return &string_; }
    const sstring* operator->() const { return &string_; }

private:
    // Every character position and the terminator, inline short buffer or heap block alike.
    void wipe() noexcept { secure_wipe(string_.data(), string_.capacity() + 1); }
    // Wipes the old contents first: a short string's inline buffer is never freed, and growing
    // from it to a heap block would otherwise leave the old characters behind.
    void assign(const char* text, std::size_t size) {
        // Text from inside our own buffer must be copied out before the wipe.
        auto at = reinterpret_cast<std::uintptr_t>(text);
        auto begin = reinterpret_cast<std::uintptr_t>(string_.data());
        bool aliased = at >= begin && at <= begin + string_.capacity();
        if (size > string_.capacity() || aliased) {
            sstring fresh(text, size);
            wipe();
            string_.swap(fresh);
            // fresh now holds the old storage; its block is wiped by the allocator when freed.
        } else {
            wipe();
            string_.assign(text, size);
        }
    }

    sstring string_;
};

// The password from the environment variable QX_AUTH_PASS; empty when it is not set.
inline secure_string env_password() {
    const char* value = std::getenv("QX_AUTH_PASS");
    return secure_string(value != nullptr ? value : "");
}

}  // namespace qx
