// The audit logger: one record per statement, head (automatic attributes and context) built under
// the logger's lock, members streamed by the caller, sent when the stream ends.
#pragma once

#include <mutex>
#include <stack>
#include <utility>
#include <variant>

#include "libcommon/core/log/attrs.h"
#include "libcommon/core/log/context.h"
#include "libcommon/core/log/facility.h"
#include "libcommon/core/log/formatter/json_formatter.h"
#include "libcommon/core/log/level.h"
#include "libcommon/core/log/pattern.h"
#include "libcommon/core/log/writer/syslog.h"

namespace qx::log {

// One record in progress; it is sent by the destructor.
template <typename Writer, typename Formatter>
class log_stream {
public:
    log_stream(Writer& Target, int Priority) : writer_(Target), priority_(Priority) { formatter_.begin(); }

    log_stream(log_stream&& other) noexcept
        : writer_(other.writer_), formatter_(std::move(other.formatter_)), priority_(other.priority_) {}
    log_stream(const log_stream&) = delete;
    log_stream& operator=(const log_stream&) = delete;
    log_stream& operator=(log_stream&&) = delete;

    template <attribute A>
    log_stream& operator<<(const attribute_value<A>& value) {
        formatter_.add(value);
        return *this;
    }
    template <typename... Values>
    log_stream& operator<<(const std::variant<Values...>& value) {
        std::visit([this](const auto& v) { formatter_.add(v); }, value);
        return *this;
    }

    ~log_stream() {
        if (!formatter_.valid()) return;
        try {
            formatter_.end();
            writer_(formatter_.build(), priority_);
        } catch (...) {
            // Sending never throws.
        }
    }

private:
    Writer& writer_;
    Formatter formatter_;
    int priority_;
};

template <typename Writer, typename Formatter>
class logger {
public:
    using stream = log_stream<Writer, Formatter>;

    static stream log(level value) {
        std::lock_guard lock(mutex_);
        stream out(writer_, static_cast<int>(value) | static_cast<int>(facility_));
        for (const auto& v : pattern_.process(value)) out << v;
        for (const auto& [kind, v] : context_stack_.top()) out << v;
        return out;
    }
    static stream debug() { return log(level::debug); }
    static stream info() { return log(level::info); }
    static stream notice() { return log(level::notice); }
    static stream warning() { return log(level::warning); }
    static stream error() { return log(level::error); }

    static void update_pattern(pattern value) {
        std::lock_guard lock(mutex_);
        pattern_ = std::move(value);
    }
    static pattern get_pattern() {
        std::lock_guard lock(mutex_);
        return pattern_;
    }
    static void reset_pattern() {
        std::lock_guard lock(mutex_);
        pattern_.reset();
    }

    static void set_writer(const Writer& value) {
        std::lock_guard lock(mutex_);
        writer_ = value;
    }
    static void set_facility(facility value) {
        std::lock_guard lock(mutex_);
        facility_ = value;
    }

    static context get_context() {
        std::lock_guard lock(mutex_);
        return context_stack_.top();
    }
    static void update_context(context value) {
        std::lock_guard lock(mutex_);
        context_stack_.top() = std::move(value);
    }
    static void push_context(context value) {
        std::lock_guard lock(mutex_);
        context_stack_.push(std::move(value));
    }
    // The bottom context is never removed.
    static void pop_context() {
        std::lock_guard lock(mutex_);
        if (context_stack_.size() > 1) context_stack_.pop();
    }
    static void reset_context() {
        std::lock_guard lock(mutex_);
        context_stack_.top().reset();
    }

private:
    static std::stack<context> initial_stack() {
        std::stack<context> out;
        out.emplace();
        return out;
    }

    // mutex_ guards every member below.
    inline static std::mutex mutex_;
    inline static facility facility_ = facility::user;
    inline static std::stack<context> context_stack_ = initial_stack();
    inline static pattern pattern_;
    inline static Writer writer_;
};

// The one logger of the program.
using sys_logger = logger<syslog_writer, json_formatter>;

}  // namespace qx::log
