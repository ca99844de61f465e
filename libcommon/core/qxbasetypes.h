// Basic value types shared by every layer: the byte string and the set-flag property.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qx {

using bytes = std::vector<unsigned char>;

// A value with a set flag: records are made of properties and only set ones are written.
template <typename T>
class property {
public:
    using value_type = T;

    property() = default;
    property(T value) : dirty_(true), value_(std::move(value)) {}

    void set(T value) {
        value_ = std::move(value);
        dirty_ = true;
    }
    property& operator=(T value) {
        set(std::move(value));
        return *this;
    }
    const T& get() const { return value_; }
    operator const T&() const { return value_; }
    bool get_dirty() const { return dirty_; }

protected:
    bool dirty_ = false;
    T value_{};
};

}  // namespace qx
