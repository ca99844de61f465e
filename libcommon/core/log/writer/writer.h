// Static interface of a record writer: send one finished record text with its priority.
#pragma once

#include <string>

namespace qx::log {

template <typename Derived>
class writer {
public:
    void operator()(const std::string& text, int Priority) { static_cast<Derived&>(*this).write_impl(text, Priority); }

protected:
    writer() = default;
    ~writer() = default;
    writer(const writer&) = default;
    writer& operator=(const writer&) = default;
};

}  // namespace qx::log
