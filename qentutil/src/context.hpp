// The polled cancellation context: a chain of handles that answers `done` on demand.
// It wakes nobody; waiters re-check it at intervals of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "qentutil/src/io.hpp"

namespace qentutil {

// Text of the error of an ended context (also used by the asynchronous context).
inline constexpr std::string_view kCtxEnd = "ctx end";

struct CtxInner;

class Context {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::nanoseconds;

    // A new context without time-out; the parent handle is taken over.
    static Context background(std::optional<Context> parent = std::nullopt);
    // A new context that ends once more than `timeout` has passed since now.
    static Context with_timeout(std::optional<Context> parent, Duration timeout);

    // The parent is done, the time-out has passed (strictly), or stop() was called.
    bool done() const;
    // done() measured at the given instant of the monotonic clock.
    bool done_at(Clock::time_point now) const;
    // Irreversible; ends this context and every context below it.
    void stop() const;
    // Interrupted "ctx end" when done, else success.
    io::Result<void> done_err() const;

    const CtxInner& inner() const { return *inner_; }
    bool same_as(const Context& o) const { return inner_ == o.inner_; }

private:
    explicit Context(std::shared_ptr<CtxInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<CtxInner> inner_;
};

struct CtxInner {
    Context::Clock::time_point created_at;
    std::optional<Context::Duration> timeout;
    std::optional<Context> parent;
    std::atomic<bool> stopped{false};
};

}  // namespace qentutil
