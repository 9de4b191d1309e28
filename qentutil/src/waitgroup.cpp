#include "qentutil/src/waitgroup.hpp"

namespace qentutil {

WaitGroup::WaitGroup(const WaitGroup& o) : inner_(o.inner_) { inner_->members.fetch_add(1); }

WaitGroup& WaitGroup::operator=(const WaitGroup& o) {
    if (this != &o && inner_ != o.inner_) {
        leave();
        inner_ = o.inner_;
        inner_->members.fetch_add(1);
    }
    return *this;
}

WaitGroup& WaitGroup::operator=(WaitGroup&& o) noexcept {
    if (this != &o) {
        leave();
        inner_ = std::move(o.inner_);
    }
    return *this;
}

void WaitGroup::leave() {
    if (!inner_) return;
    auto inner = std::move(inner_);
    // The count goes down before the wake-up, so a woken waiter sees it.
    inner->members.fetch_sub(1);
    inner->wk.notify_all_blocking();
}

bool WaitGroup::done() const { return inner_->members.load() < 2; }

std::size_t WaitGroup::count() const { return inner_->members.load() - 1; }

void WaitGroup::stop() const { inner_->ctx.cancel(); }

boost::asio::awaitable<void> WaitGroup::wait() const {
    auto inner = inner_;
    sync::wakers::WakerFut wf(inner->wk);
    auto last = [inner] { return inner->members.load() < 2; };
    // Every leaving member notifies; re-test the group after each wake-up.
    while (!last() && !wf.done()) (void)co_await wf.wait_until(last);
}

}  // namespace qentutil
