/*
 * Parks the handlers of asynchronous waits and ends them by notification, cancellation or
 * destruction. Whoever takes an entry out of waiters under the state's lock owns its handler and
 * deals with it after unlocking. Each execution context has a NotifyService that records parked
 * entries by weak pointer, so its shutdown can find them. The state's lock and the service's lock
 * are taken one after the other, not nested.
 */
#include "qentutil/src/asyncs/notify.hpp"

namespace qentutil::asyncs {

namespace detail {

NotifyState::~NotifyState() {
    // The registry is keyed by this object's address, so an entry left behind could collide with a
    // later state at the same address.
    for (auto& [wid, e] : waiters) e.service->remove(this, wid);
}

std::unique_ptr<NotifyWaiter> NotifyState::take(std::uint64_t wid) {
    std::lock_guard lk(m);
    auto it = waiters.find(wid);
    // Null tells the caller that another path has already claimed the waiter.
    if (it == waiters.end()) return nullptr;
    auto w = std::move(it->second.waiter);
    waiters.erase(it);
    return w;
}

void NotifyService::add(const std::shared_ptr<NotifyState>& st, std::uint64_t wid) {
    std::lock_guard lk(m_);
    if (!shut_) parked_.emplace(std::make_pair(st.get(), wid), st);
}

void NotifyService::remove(NotifyState* st, std::uint64_t wid) {
    std::lock_guard lk(m_);
    parked_.erase(std::make_pair(st, wid));
}

void NotifyService::shutdown() {
    std::map<std::pair<NotifyState*, std::uint64_t>, std::weak_ptr<NotifyState>> parked;
    {
        std::lock_guard lk(m_);
        // Set in the same locked section as the swap, so no add can slip in between and be
        // overlooked.
        shut_ = true;
        parked.swap(parked_);
    }
    // Destroy outside every lock: a handler's destructor may drop objects that park or
    // notify elsewhere.
    std::vector<std::unique_ptr<NotifyWaiter>> dead;
    for (auto& [key, weak] : parked) {
        if (auto st = weak.lock()) {
            if (auto w = st->take(key.second)) dead.push_back(std::move(w));
        }
    }
    dead.clear();
}

NotifyService* notify_service_for(boost::asio::execution_context& ctx) {
    return &boost::asio::use_service<NotifyService>(ctx);
}

void NotifyCancelHandler::operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    // A wait has no partial effects, so all three kinds of cancellation are treated alike.
    if ((type & (cancellation_type::terminal | cancellation_type::partial |
                 cancellation_type::total)) == cancellation_type::none) {
        return;
    }
    auto s = st.lock();
    if (!s) return;
    std::unique_ptr<NotifyWaiter> w;
    NotifyService* svc = nullptr;
    {
        std::lock_guard lk(s->m);
        auto it = s->waiters.find(wid);
        if (it != s->waiters.end()) {
            w = std::move(it->second.waiter);
            svc = it->second.service;
            s->waiters.erase(it);
        } else if (s->reserved.count(wid) > 0) {
            // initiate() has reserved the id but not parked the waiter yet; it finds this mark in
            // its second locked section and completes with operation_aborted.
            s->cancelled_early.insert(wid);
        }
    }
    if (w) {
        svc->remove(s.get(), wid);
        w->complete(boost::asio::error::operation_aborted);
    }
}

}  // namespace detail

void Notify::notify_waiters() {
    std::map<std::uint64_t, detail::NotifyState::Entry> woken;
    {
        std::lock_guard lk(st_->m);
        // Waiters that park during the loop below land in the emptied map and stay for the next
        // call. Those taken are completed in order of registration.
        woken.swap(st_->waiters);
    }
    for (auto& [wid, e] : woken) {
        e.service->remove(st_.get(), wid);
        e.waiter->complete({});
    }
}

std::size_t Notify::waiter_count() const {
    std::lock_guard lk(st_->m);
    return st_->waiters.size();
}

}  // namespace qentutil::asyncs
