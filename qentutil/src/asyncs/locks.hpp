// Fair asynchronous locks for tasks on the runtime.
//
// Waiters are served strictly in arrival order: a waiting writer holds back every reader
// that comes after it, and a reader that arrives while others wait queues behind them.
// A wait that is cancelled (asio cancellation) leaves the queue at once and holds
// nothing. Guards release on destruction. The blocking_* forms are for threads that are
// not runtime workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/asyncs/notify.hpp"

namespace qentutil::asyncs::locks {

namespace detail {

class RawRwLock {
public:
    RawRwLock() = default;
    RawRwLock(const RawRwLock&) = delete;
    RawRwLock& operator=(const RawRwLock&) = delete;

    // Throws operation_aborted (holding nothing) when the wait is cancelled.
    boost::asio::awaitable<void> acquire(bool exclusive);
    void acquire_blocking(bool exclusive);
    bool try_acquire(bool exclusive);
    void release(bool exclusive);

    std::size_t readers() const;
    bool writer() const;
    std::size_t waiting() const;

private:
    struct Ticket {
        explicit Ticket(bool x) : exclusive(x) {}
        bool exclusive;
        std::atomic<bool> granted{false};
    };
    // Grants from the head of the queue while possible; true when any was granted.
    bool grant_locked();
    void wake();
    void abandon(const std::shared_ptr<Ticket>& t);

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Ticket>> q_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    Notify notify_;
};

}  // namespace detail

template <class T>
class RwLock;

template <class T>
class RwReadGuard {
public:
    RwReadGuard(RwReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    RwReadGuard& operator=(RwReadGuard&& o) noexcept {
        if (this != &o) {
            unlock();
            l_ = std::exchange(o.l_, nullptr);
        }
        return *this;
    }
    ~RwReadGuard() { unlock(); }
    const T& operator*() const { return l_->value_; }
    const T* operator->() const { return &l_->value_; }
    void unlock() {
        if (l_) std::exchange(l_, nullptr)->raw_.release(false);
    }

private:
    friend class RwLock<T>;
    explicit RwReadGuard(RwLock<T>* l) : l_(l) {}
    RwLock<T>* l_;
};

template <class T>
class RwWriteGuard {
public:
    RwWriteGuard(RwWriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    RwWriteGuard& operator=(RwWriteGuard&& o) noexcept {
        if (this != &o) {
            unlock();
            l_ = std::exchange(o.l_, nullptr);
        }
        return *this;
    }
    ~RwWriteGuard() { unlock(); }
    T& operator*() const { return l_->value_; }
    T* operator->() const { return &l_->value_; }
    void unlock() {
        if (l_) std::exchange(l_, nullptr)->raw_.release(true);
    }

private:
    friend class RwLock<T>;
    explicit RwWriteGuard(RwLock<T>* l) : l_(l) {}
    RwLock<T>* l_;
};

// A fair read/write lock over a value. The lock must outlive its guards.
template <class T = std::monostate>
class RwLock {
public:
    template <class... A>
    explicit RwLock(A&&... a) : value_(std::forward<A>(a)...) {}

    boost::asio::awaitable<RwReadGuard<T>> read() {
        co_await raw_.acquire(false);
        co_return RwReadGuard<T>(this);
    }
    boost::asio::awaitable<RwWriteGuard<T>> write() {
        co_await raw_.acquire(true);
        co_return RwWriteGuard<T>(this);
    }
    std::optional<RwReadGuard<T>> try_read() {
        if (!raw_.try_acquire(false)) return std::nullopt;
        return RwReadGuard<T>(this);
    }
    std::optional<RwWriteGuard<T>> try_write() {
        if (!raw_.try_acquire(true)) return std::nullopt;
        return RwWriteGuard<T>(this);
    }
    RwReadGuard<T> blocking_read() {
        raw_.acquire_blocking(false);
        return RwReadGuard<T>(this);
    }
    RwWriteGuard<T> blocking_write() {
        raw_.acquire_blocking(true);
        return RwWriteGuard<T>(this);
    }

    const detail::RawRwLock& raw() const { return raw_; }

private:
    friend class RwReadGuard<T>;
    friend class RwWriteGuard<T>;
    detail::RawRwLock raw_;
    T value_;
};

template <class T>
class Mutex;

template <class T>
class MutexGuard {
public:
    MutexGuard(MutexGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    MutexGuard& operator=(MutexGuard&& o) noexcept {
        if (this != &o) {
            unlock();
            l_ = std::exchange(o.l_, nullptr);
        }
        return *this;
    }
    ~MutexGuard() { unlock(); }
    T& operator*() const { return l_->value_; }
    T* operator->() const { return &l_->value_; }
    void unlock() {
        if (l_) std::exchange(l_, nullptr)->raw_.release(true);
    }

private:
    friend class Mutex<T>;
    explicit MutexGuard(Mutex<T>* l) : l_(l) {}
    Mutex<T>* l_;
};

// A fair (first come, first served) asynchronous mutex over a value.
template <class T = std::monostate>
class Mutex {
public:
    template <class... A>
    explicit Mutex(A&&... a) : value_(std::forward<A>(a)...) {}

    boost::asio::awaitable<MutexGuard<T>> lock() {
        co_await raw_.acquire(true);
        co_return MutexGuard<T>(this);
    }
    std::optional<MutexGuard<T>> try_lock() {
        if (!raw_.try_acquire(true)) return std::nullopt;
        return MutexGuard<T>(this);
    }
    MutexGuard<T> blocking_lock() {
        raw_.acquire_blocking(true);
        return MutexGuard<T>(this);
    }

    const detail::RawRwLock& raw() const { return raw_; }

private:
    friend class MutexGuard<T>;
    detail::RawRwLock raw_;
    T value_;
};

}  // namespace qentutil::asyncs::locks
