// Asynchronous notifiers for coroutines of the runtime.
//
// WakerFut: a waiter list bound to an asynchronous context; a wait ends when the
// handle is notified or the context (or an ancestor) is cancelled.
// WakerOneFut: a single-slot notifier.
//
// A task is identified by its executor (each runtime task runs on a strand of its
// own). A handle keeps the item of the task that waited on it last, so a
// notification that comes while that task is between waits is not lost.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "qentutil/src/asyncs/notify.hpp"
#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "qentutil/src/io.hpp"

namespace qentutil {
class WaitGroup;
}

namespace qentutil::sync::wakers {

struct Item {
    explicit Item(asyncs::runtime::Executor ex) : waker(std::move(ex)) {}

    asyncs::runtime::Executor waker;  // the task that registered the item
    std::atomic<bool> notified{false};
    asyncs::Notify notify;  // wakes that task's parked wait
};

struct Inner {
    explicit Inner(const asyncs::tkoctxs::Context& parent) : ctx(parent.child()) {}

    asyncs::tkoctxs::Context ctx;
    std::mutex mu;
    std::vector<std::shared_ptr<Item>> items;  // under mu
};

class WakerFut {
public:
    explicit WakerFut(const asyncs::tkoctxs::Context& parent);
    // A new handle on the same list, with nothing registered.
    WakerFut(const WakerFut& o) : inner_(o.inner_) {}
    WakerFut& operator=(const WakerFut& o);
    WakerFut(WakerFut&& o) noexcept = default;
    WakerFut& operator=(WakerFut&& o) noexcept;
    ~WakerFut();

    bool done() const;
    // Cancels the list's context (once) and wakes every registered task.
    void close() const;
    // Both only try the list lock: false (nobody notified) when it is busy. A
    // caller that must not lose its notification retries.
    bool notify_all() const;
    bool notify_one() const;

    // Success once notified or once the context is cancelled. The handle must
    // outlive the wait; one task waits on a handle at a time. An abandoned wait
    // keeps its item registered until the next wait or the handle's end.
    boost::asio::awaitable<io::Result<void>> wait() {
        return wait_until([] { return false; });
    }

    const std::shared_ptr<Inner>& inner() const noexcept { return inner_; }

private:
    friend class qentutil::WaitGroup;

    // Also ends once `extra()` is true; it is tested after this task's item is
    // in the list, so a notifier that makes it true first cannot be missed.
    template <class Extra>
    boost::asio::awaitable<io::Result<void>> wait_until(Extra extra);
    // notify_all that waits for the list lock.
    void notify_all_blocking() const;
    void unregister();

    std::shared_ptr<Inner> inner_;
    std::shared_ptr<Item> waker_;  // the item this handle registered last
};

// Copies share one cell.
class WakerOneFut {
public:
    WakerOneFut() : cell_(std::make_shared<Cell>()) {}

    void notify() const;
    // Completes once notified; each notification completes one wait.
    boost::asio::awaitable<void> wait() const;

private:
    struct Cell {
        std::atomic<bool> notified{false};
        asyncs::Notify notify;
    };
    std::shared_ptr<Cell> cell_;
};

template <class Extra>
boost::asio::awaitable<io::Result<void>> WakerFut::wait_until(Extra extra) {
    namespace asio = boost::asio;
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;

    std::shared_ptr<Inner> inner = inner_;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Item> mine;
        bool finished = false;
        {
            std::lock_guard lk(inner->mu);
            auto& items = inner->items;
            if (waker_ && !(waker_->waker == ex)) {
                std::erase(items, waker_);  // the previous task's item
                waker_.reset();
            }
            if (!waker_) waker_ = std::make_shared<Item>(ex);
            auto it = std::find(items.begin(), items.end(), waker_);
            if (inner->ctx.cancelled() || extra() || (it != items.end() && waker_->notified.load())) {
                waker_->notified = false;
                if (it != items.end()) items.erase(it);
                finished = true;
            } else if (it == items.end()) {
                items.push_back(waker_);
            }
            mine = waker_;
        }
        if (finished) co_return io::Result<void>{};
        auto ready = [mine, extra] { return mine->notified.load() || extra(); };
        auto cancelled = inner->ctx.cancelled_future();
        auto parked = mine->notify.async_wait(ex, ready, asio::deferred);
        auto cancel_wait = cancelled.async_wait(ex, asio::deferred);
        auto [order, e_notify, e_cancel] =
            co_await make_parallel_group(std::move(parked), std::move(cancel_wait))
                .async_wait(wait_for_one(), asio::use_awaitable);
        // The winner only fails when this wait itself was cancelled.
        const auto& first = order[0] == 0 ? e_notify : e_cancel;
        if (first == asio::error::operation_aborted) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
}

}  // namespace qentutil::sync::wakers
