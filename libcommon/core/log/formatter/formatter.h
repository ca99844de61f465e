// Static interface of a record formatter: begin a record, add members, end it, build its text.
#pragma once

#include <string>
#include <utility>

namespace qx::log {

template <typename Derived>
class formatter {
public:
    void begin() { self().begin_impl(); }
    template <typename Value>
    void add(const Value& value) {
        self().add_impl(value);
    }
    void end() { self().end_impl(); }
    std::string build() { return self().build_impl(); }

protected:
    formatter() = default;
    ~formatter() = default;
    formatter(const formatter&) = default;
    formatter(formatter&&) = default;
    formatter& operator=(const formatter&) = default;
    formatter& operator=(formatter&&) = default;

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace qx::log
