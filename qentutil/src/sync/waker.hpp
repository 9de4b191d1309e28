// Thread-blocking notifier bound to a polled context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"

namespace qentutil::sync::waker {

namespace texts {
inline constexpr std::string_view ctx_end = "ctx is end";
inline constexpr std::string_view lock_err = "lock err";
inline constexpr std::string_view cond_wait_err = "cond wait err";
}  // namespace texts

struct Inner {
    explicit Inner(const Context& parent) : ctx(Context::background(parent)) {}

    Context ctx;
    std::mutex mu;
    bool signalled = false;  // under mu
    std::condition_variable cond;
};

// Copies share one notifier.
class Waker {
public:
    // A polled context wakes nobody, so a blocked wait re-tests it this often
    // to learn that a parent has ended.
    static constexpr std::chrono::milliseconds ctx_poll{50};

    explicit Waker(const Context& parent);

    void notify_one() const;
    void notify_all() const;
    // Waits for a notification; fails "ctx is end" once the context has ended.
    io::Result<void> wait() const;
    // Waits at most `d`; success however the wait ended, unless the context
    // had already ended.
    io::Result<void> wait_timeout(std::chrono::nanoseconds d) const;
    bool done() const;
    // Ends this waker's own context and releases every waiter.
    void close() const;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace qentutil::sync::waker
