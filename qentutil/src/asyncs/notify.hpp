// A wait list for asio coroutines: waiters park until notify_waiters() wakes them.
//
// The waiting side is an asio asynchronous operation, so it works with every completion
// token (use_awaitable, deferred, parallel groups) and reacts to per-operation
// cancellation at once. Any thread may notify; completions always run through the
// waiter's own executor. Waiters that are still parked when their io_context shuts down
// are destroyed with it, like asio's own pending operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

namespace qentutil::asyncs {

namespace detail {

struct NotifyState;

struct NotifyWaiter {
    virtual ~NotifyWaiter() = default;
    // Hand the handler to its executor with the given result.
    virtual void complete(boost::system::error_code ec) = 0;
};

// Per-execution-context registry of parked waiters, so a shutting-down io_context can
// destroy handlers that nobody will ever wake (they own coroutine frames).
class NotifyService : public boost::asio::execution_context::service {
public:
    using key_type = NotifyService;
    static inline boost::asio::execution_context::id id;

    explicit NotifyService(boost::asio::execution_context& ctx)
        : boost::asio::execution_context::service(ctx) {}

    void add(const std::shared_ptr<NotifyState>& st, std::uint64_t wid);
    void remove(NotifyState* st, std::uint64_t wid);

private:
    void shutdown() override;

    std::mutex m_;
    bool shut_ = false;
    std::map<std::pair<NotifyState*, std::uint64_t>, std::weak_ptr<NotifyState>> parked_;
};

struct NotifyState : std::enable_shared_from_this<NotifyState> {
    struct Entry {
        std::unique_ptr<NotifyWaiter> waiter;
        NotifyService* service = nullptr;
    };
    std::mutex m;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, Entry> waiters;  // ordered by registration
    std::set<std::uint64_t> reserved;         // being registered right now
    std::set<std::uint64_t> cancelled_early;  // cancelled while being registered

    ~NotifyState();

    // Removes one waiter (if still parked); the caller completes or destroys it.
    std::unique_ptr<NotifyWaiter> take(std::uint64_t wid);
};

template <class Handler, class IoExecutor>
class NotifyWaiterImpl final : public NotifyWaiter {
public:
    using HandlerExecutor = boost::asio::associated_executor_t<Handler, IoExecutor>;

    NotifyWaiterImpl(Handler&& h, const IoExecutor& io_ex)
        : io_ex_(io_ex),
          work_(boost::asio::get_associated_executor(h, io_ex)),
          h_(std::move(h)) {}

    void complete(boost::system::error_code ec) override {
        auto ex = boost::asio::get_associated_executor(h_, io_ex_);
        boost::asio::post(ex, boost::asio::append(std::move(h_), ec));
    }

private:
    IoExecutor io_ex_;
    boost::asio::executor_work_guard<HandlerExecutor> work_;
    Handler h_;
};

struct NotifyCancelHandler {
    std::weak_ptr<NotifyState> st;
    std::uint64_t wid;
    void operator()(boost::asio::cancellation_type_t type);
};

NotifyService* notify_service_for(boost::asio::execution_context& ctx);

}  // namespace detail

class Notify {
public:
    Notify() : st_(std::make_shared<detail::NotifyState>()) {}
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Wakes every waiter parked now; later waiters are not affected.
    void notify_waiters();

    // Number of parked waiters (diagnostics and tests).
    std::size_t waiter_count() const;

    // Parks until notify_waiters(). `ready` is tested under the wait list's lock before
    // parking: when it returns true the operation completes at once (through the
    // executor). A notifier that makes `ready` true before calling notify_waiters() can
    // therefore never be missed. Completes with success, or with operation_aborted on
    // cancellation.
    template <class IoExecutor, class Ready, class Token>
    auto async_wait(const IoExecutor& io_ex, const Ready& ready, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [st = st_, io_ex, ready](auto handler) mutable {
                initiate(st, io_ex, ready, std::move(handler));
            },
            token);
    }

private:
    template <class IoExecutor, class Ready, class Handler>
    static void initiate(const std::shared_ptr<detail::NotifyState>& st, const IoExecutor& io_ex,
                         Ready& ready, Handler handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto hex = boost::asio::get_associated_executor(handler, io_ex);
        auto& ctx = boost::asio::query(hex, boost::asio::execution::context);
        detail::NotifyService* svc = detail::notify_service_for(ctx);
        auto waiter =
            std::make_unique<detail::NotifyWaiterImpl<Handler, IoExecutor>>(std::move(handler), io_ex);
        std::uint64_t wid = 0;
        {
            std::lock_guard lk(st->m);
            if (!ready()) {
                wid = st->next_id++;
                st->reserved.insert(wid);
            }
        }
        if (wid == 0) {
            waiter->complete({});
            return;
        }
        // The cancellation handler goes in before the waiter is reachable by a notifier:
        // once a notifier has completed the handler, its slot is no longer ours to touch.
        if (slot.is_connected()) {
            slot.template emplace<detail::NotifyCancelHandler>(detail::NotifyCancelHandler{st, wid});
        }
        svc->add(st, wid);
        boost::system::error_code now_ec;
        bool now = false;
        {
            std::lock_guard lk(st->m);
            st->reserved.erase(wid);
            if (st->cancelled_early.erase(wid) > 0) {
                now = true;
                now_ec = boost::asio::error::operation_aborted;
            } else if (ready()) {
                now = true;
            } else {
                st->waiters.emplace(wid, detail::NotifyState::Entry{std::move(waiter), svc});
            }
        }
        if (now) {
            svc->remove(st.get(), wid);
            waiter->complete(now_ec);
        }
    }

    std::shared_ptr<detail::NotifyState> st_;
};

}  // namespace qentutil::asyncs
