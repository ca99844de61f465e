// Signalling primitive over an eventfd in semaphore mode: the counter holds the pending signals.
// A manual-reset event stays signalled until reset; an automatic one releases one waiter per signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qx {

using HEvent = int;

class event;
using event_ptr = std::shared_ptr<event>;

class event {
public:
    // Waits longer than this are refused.
    static constexpr long max_wait_ms = 60000;

    // Throws a system error when the descriptor cannot be created.
    explicit event(bool Manual);
    ~event();

    event(const event&) = delete;
    event& operator=(const event&) = delete;
    event(event&&) = delete;
    event& operator=(event&&) = delete;

    // One more pending signal; a failed write is ignored.
    void signal();
    // Manual: takes one pending signal (1) or finds none (0). Automatic: 0, untouched.
    std::uint64_t reset();
    // 0 or a negative time-out waits without limit; more than 60,000 ms is refused.
    bool wait(const std::chrono::milliseconds& Timeout);
    // wait of 1 ms; on an automatic event a true result takes the signal.
    bool is_signal();

    HEvent get_handle() const { return handle_; }
    bool is_manual() const { return is_manual_; }

    // A time-out of 0 is a pure test, a negative one waits without limit.
    static event_ptr multi_wait(const std::vector<event_ptr>& Events, const std::chrono::milliseconds& Timeout);
    static std::optional<std::reference_wrapper<event>> multi_wait(
        const std::vector<std::reference_wrapper<event>>& Events, const std::chrono::milliseconds& Timeout);

private:
    // Takes one unit without blocking; false when none was pending.
    bool take_one();

    HEvent handle_;
    bool is_manual_;
};

}  // namespace qx
