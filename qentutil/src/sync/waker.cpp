/*
 * Blocks threads until they are notified or a context ends, with one mutex, flag and condition
 * variable shared by all copies of a Waker. Notifiers set the flag under the mutex and signal
 * after releasing it. A waiter clears the flag on entry, so a notification that came before the
 * wait began does not count.
 */
#include "qentutil/src/sync/waker.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace qentutil::sync::waker {
namespace {

io::IoError other(std::string_view m) { return io::IoError::other(std::string(m)); }

}  // namespace

Waker::Waker(const Context& parent) : inner_(std::make_shared<Inner>(parent)) {}

void Waker::notify_one() const {
    if (inner_->ctx.done()) return;
    {
        std::lock_guard lk(inner_->mu);
        // Set under the lock, so a waiter cannot test the flag and then fall asleep past this
        // signal.
        inner_->signalled = true;
    }
    inner_->cond.notify_one();
}

void Waker::notify_all() const {
    if (inner_->ctx.done()) return;
    {
        std::lock_guard lk(inner_->mu);
        inner_->signalled = true;
    }
    inner_->cond.notify_all();
}

io::Result<void> Waker::wait() const {
    Inner& in = *inner_;
    try {
        std::unique_lock lk(in.mu);
        in.signalled = false;
        for (;;) {
            if (in.ctx.done()) return other(texts::ctx_end);
            try {
                in.cond.wait_for(lk, ctx_poll);
            } catch (const std::system_error&) {
                return other(texts::cond_wait_err);
            }
            // Tested whatever ended the sleep: a time-out or a spurious wake-up just starts
            // another round.
            if (in.signalled) return {};
        }
    } catch (const std::system_error&) {
        return other(texts::lock_err);
    }
}

io::Result<void> Waker::wait_timeout(std::chrono::nanoseconds d) const {
    Inner& in = *inner_;
    if (in.ctx.done()) return other(texts::ctx_end);
    try {
        std::unique_lock lk(in.mu);
        in.signalled = false;
        // The deadline is fixed once, so early wake-ups do not lengthen the total wait.
        const auto until = std::chrono::steady_clock::now() + d;
        try {
            while (!in.signalled && !in.ctx.done()) {
                auto now = std::chrono::steady_clock::now();
                if (now >= until) break;
                // With 120 ms left the slices are 50, 50 and 20 ms.
                auto slice = std::min<std::chrono::steady_clock::duration>(until - now, ctx_poll);
                in.cond.wait_for(lk, slice);
            }
        } catch (const std::system_error&) {
            return other(texts::cond_wait_err);
        }
        return {};
    } catch (const std::system_error&) {
        return other(texts::lock_err);
    }
}

bool Waker::done() const { return inner_->ctx.done(); }

void Waker::close() const {
    inner_->ctx.stop();
    // Taking the lock orders the stop before any waiter's next test, so none
    // of them can miss the wake-up below.
    { std::lock_guard lk(inner_->mu); }
    inner_->cond.notify_all();
}

}  // namespace qentutil::sync::waker
