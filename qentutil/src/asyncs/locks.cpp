/*
 * Keeps the queue and counters that decide who holds a lock. A request that cannot be met at once
 * joins q_ as a ticket, and grant_locked updates writer_ or readers_ on the ticket's behalf before
 * marking it granted, so a woken waiter already owns the lock. m_ guards this state, and wakes are
 * sent after it is released.
 */
#include "qentutil/src/asyncs/locks.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qentutil::asyncs::locks::detail {

// The caller holds m_. With a free lock and the queue read, read, write, read, two reads are
// granted and the loop stops at the writer because readers_ is 2; the last read stays behind it.
bool RawRwLock::grant_locked() {
    bool any = false;
    while (!q_.empty()) {
        auto& head = q_.front();
        if (head->exclusive) {
            if (writer_ || readers_ > 0) break;
            writer_ = true;
        } else {
            if (writer_) break;
            ++readers_;
        }
        head->granted.store(true);
        // head refers into the deque, so this pop must come after its last use.
        q_.pop_front();
        any = true;
    }
    return any;
}

// Blocking threads and coroutines wait in different places, so both are notified; those without a
// grant go back to waiting.
void RawRwLock::wake() {
    cv_.notify_all();
    notify_.notify_waiters();
}

bool RawRwLock::try_acquire(bool exclusive) {
    std::lock_guard lk(m_);
    if (!q_.empty()) return false;  // somebody came first
    if (exclusive) {
        if (writer_ || readers_ > 0) return false;
        writer_ = true;
    } else {
        if (writer_) return false;
        ++readers_;
    }
    return true;
}

// The flag must match the mode acquired, since it alone selects which count is undone.
void RawRwLock::release(bool exclusive) {
    bool any;
    {
        std::lock_guard lk(m_);
        if (exclusive) {
            writer_ = false;
        } else {
            --readers_;
        }
        any = grant_locked();
    }
    if (any) wake();
}

void RawRwLock::abandon(const std::shared_ptr<Ticket>& t) {
    bool any = false;
    bool held = false;
    {
        std::lock_guard lk(m_);
        // Checked under m_ because a grant can race with the cancellation, and a granted ticket
        // has already left the queue.
        if (t->granted.load()) {
            held = true;  // granted meanwhile: give it back below
        } else {
            auto it = std::find(q_.begin(), q_.end(), t);
            if (it != q_.end()) q_.erase(it);
            // A writer that left the head may have held back readers.
            any = grant_locked();
        }
    }
    if (held) {
        release(t->exclusive);
    } else if (any) {
        wake();
    }
}

boost::asio::awaitable<void> RawRwLock::acquire(bool exclusive) {
    if (try_acquire(exclusive)) co_return;
    auto t = std::make_shared<Ticket>(exclusive);
    bool any;
    {
        std::lock_guard lk(m_);
        q_.push_back(t);
        // The lock may have been freed since try_acquire failed; without this second attempt no
        // later release might come to grant the ticket.
        any = grant_locked();
    }
    if (any) wake();
    auto ex = co_await boost::asio::this_coro::executor;
    auto ready = [t] { return t->granted.load(); };
    try {
        while (!t->granted.load()) {
            co_await notify_.async_wait(ex, ready, boost::asio::use_awaitable);
        }
    } catch (...) {
        abandon(t);
        throw;
    }
}

void RawRwLock::acquire_blocking(bool exclusive) {
    std::unique_lock lk(m_);
    auto t = std::make_shared<Ticket>(exclusive);
    q_.push_back(t);
    bool any = grant_locked();
    if (any && !t->granted.load()) {
        lk.unlock();
        wake();
        lk.lock();
    }
    // The predicate is tested before sleeping, so a ticket granted above returns at once.
    cv_.wait(lk, [&] { return t->granted.load(); });
}

std::size_t RawRwLock::readers() const {
    std::lock_guard lk(m_);
    return readers_;
}

bool RawRwLock::writer() const {
    std::lock_guard lk(m_);
    return writer_;
}

std::size_t RawRwLock::waiting() const {
    std::lock_guard lk(m_);
    return q_.size();
}

}  // namespace qentutil::asyncs::locks::detail
