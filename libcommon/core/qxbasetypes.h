// Basic value types shared by every layer: the byte string and the set-flag property.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qx {

using bytes = std::vector<unsigned char>;

// The element type of id lists carried by records.
using any_list = std::vector<std::any>;

template <typename T>
class property;

namespace detail {
template <typename U>
struct is_property : std::false_type {};
template <typename T>
struct is_property<property<T>> : std::true_type {};

// Numbers take numbers and enumerators only (no pointer-to-bool); other types whatever builds them.
template <typename T, typename U>
concept assignable_from =
    !is_property<std::remove_cvref_t<U>>::value &&
    (std::is_arithmetic_v<T> ? (std::is_arithmetic_v<std::remove_cvref_t<U>> || std::is_enum_v<std::remove_cvref_t<U>>)
                             : std::is_constructible_v<T, U&&>);
}  // namespace detail

// A value with a set flag: records are made of properties and only set ones are written.
// Every assignment sets the flag and nothing clears it; readers set it through set().
template <typename T>
class property {
public:
    using value_type = T;

    property() = default;
    property(T value) : dirty_(true), value_(std::move(value)) {}
    // A pointer would silently become a flag or a number.
    template <typename P>
        requires(std::is_arithmetic_v<T>)
    property(P*) = delete;

    property(const property&) = default;
    property(property&&) noexcept(std::is_nothrow_move_constructible_v<T>) = default;
    property& operator=(const property&) = default;
    property& operator=(property&&) noexcept(std::is_nothrow_move_assignable_v<T>) = default;

    void set(T value) {
        value_ = std::move(value);
        dirty_ = true;
    }
    property& operator=(T value) {
        set(std::move(value));
        return *this;
    }

    // Anything T can be built from: a C string for text, an integer or an enumerator for numbers.
    template <typename U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, T> && detail::assignable_from<T, U>)
    property& operator=(U&& other) {
        if constexpr (std::is_arithmetic_v<T>)
            set(static_cast<T>(other));
        else
            set(T(std::forward<U>(other)));
        return *this;
    }

    template <typename P>
        requires(std::is_arithmetic_v<T>)
    property& operator=(P*) = delete;

    const T& get() const { return value_; }
    operator const T&() const { return value_; }
    bool get_dirty() const { return dirty_; }

protected:
    bool dirty_ = false;
    T value_{};
};

// Ids and byte strings of the channels.
using station_id = bytes;     // the 64-byte id of a peer's key container
using message_id = bytes;     // a message's uuid in byte form, 16 bytes
using socket_bytes = bytes;

// Hash of a byte string (or any vector of bytes) for unordered maps keyed by ids (FNV-1a).
template <typename C>
struct container_vector_hash {
    std::size_t operator()(const C& Value) const noexcept {
        std::uint64_t h = 1469598103934665603ull;
        for (auto b : Value) h = (h ^ static_cast<std::uint8_t>(b)) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};

// What an agent's mail request or mail confirmation asks of the application.
enum action_mail : unsigned { e_qmail_get = 0, e_qmail_remove = 1 };

// One agent block as the agents server hands it to the application.
struct agent_context {
    station_id IdStation;
    bytes IV;
    socket_bytes Hash;
    socket_bytes Message;  // encrypted under the session key
    std::uint64_t MessageSize = 0;
    message_id MessageId;
    bytes Key;
    // Set by the agent callback when the message was accepted before: it is confirmed again but
    // not stored, and it proves nothing about the connection that sent it.
    bool Duplicate = false;
    // The connection took the stored session key without an exchange of its own.
    bool Resumed = false;
};

}  // namespace qx
