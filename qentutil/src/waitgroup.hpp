// A group whose members are the handles of one shared state.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "qentutil/src/sync/wakers.hpp"

namespace qentutil {

struct WgInner {
    WgInner() : wk(ctx) {}

    asyncs::tkoctxs::Context ctx;  // a new root
    sync::wakers::WakerFut wk;     // its list's context is a child of ctx
    std::atomic<std::size_t> members{1};
};

// Each copy stands for one member; dropping one wakes the waiters.
class WaitGroup {
public:
    WaitGroup() : inner_(std::make_shared<WgInner>()) {}
    WaitGroup(const WaitGroup& o);
    WaitGroup& operator=(const WaitGroup& o);
    WaitGroup(WaitGroup&& o) noexcept = default;
    WaitGroup& operator=(WaitGroup&& o) noexcept;
    ~WaitGroup() { leave(); }

    // This handle is the last member.
    bool done() const;
    // The other members.
    std::size_t count() const;
    void stop() const;
    // Ends once this handle is the last member or the group is stopped.
    boost::asio::awaitable<void> wait() const;

private:
    void leave();

    std::shared_ptr<WgInner> inner_;
};

}  // namespace qentutil
