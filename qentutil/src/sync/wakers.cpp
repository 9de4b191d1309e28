/*
 * Wakes parked coroutines by setting a flag first and signalling second, so a wait that tests the
 * flag late still finds it. Handles of one WakerFut share a locked list, in which each handle
 * keeps at most one item of its own.
 */
#include "qentutil/src/sync/wakers.hpp"

#include <algorithm>

namespace qentutil::sync::wakers {
namespace {

void notify_items(std::vector<std::shared_ptr<Item>>& items, std::size_t n) {
    // The caller holds the list lock. Notified items stay in the list until their own wait or
    // handle removes them.
    for (std::size_t i = 0; i < items.size() && i < n; ++i) {
        items[i]->notified = true;
        items[i]->notify.notify_waiters();
    }
}

}  // namespace

WakerFut::WakerFut(const asyncs::tkoctxs::Context& parent)
    : inner_(std::make_shared<Inner>(parent)) {}

WakerFut& WakerFut::operator=(const WakerFut& o) {
    if (this != &o) {
        unregister();
        inner_ = o.inner_;
    }
    return *this;
}

WakerFut& WakerFut::operator=(WakerFut&& o) noexcept {
    if (this != &o) {
        // Must come before inner_ changes, because it erases the item from the list that inner_
        // points to.
        unregister();
        inner_ = std::move(o.inner_);
        waker_ = std::move(o.waker_);
    }
    return *this;
}

WakerFut::~WakerFut() { unregister(); }

void WakerFut::unregister() {
    if (!waker_ || !inner_) return;
    std::lock_guard lk(inner_->mu);
    std::erase(inner_->items, waker_);
    waker_.reset();
}

bool WakerFut::done() const { return inner_->ctx.cancelled(); }

void WakerFut::close() const {
    if (inner_->ctx.cancelled()) return;
    // The cancellation itself also ends parked waits, so they finish even if notify_all finds the
    // list busy.
    inner_->ctx.cancel();
    (void)notify_all();
}

bool WakerFut::notify_all() const {
    std::unique_lock lk(inner_->mu, std::try_to_lock);
    if (!lk) return false;
    notify_items(inner_->items, inner_->items.size());
    return true;
}

bool WakerFut::notify_one() const {
    std::unique_lock lk(inner_->mu, std::try_to_lock);
    if (!lk) return false;
    notify_items(inner_->items, 1);
    return true;
}

void WakerFut::notify_all_blocking() const {
    std::lock_guard lk(inner_->mu);
    notify_items(inner_->items, inner_->items.size());
}

void WakerOneFut::notify() const {
    cell_->notified = true;
    cell_->notify.notify_waiters();
}

boost::asio::awaitable<void> WakerOneFut::wait() const {
    auto cell = cell_;
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        // The exchange consumes the notification: of several waiters one returns and the others
        // park again.
        if (cell->notified.exchange(false)) co_return;
        auto ready = [cell] { return cell->notified.load(); };
        co_await cell->notify.async_wait(ex, ready, boost::asio::use_awaitable);
    }
}

}  // namespace qentutil::sync::wakers
