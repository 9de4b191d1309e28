/*
 * Polls the context between sleeps, so an end 10 ms into a 50 ms step is noticed about 40 ms
 * later.
 */
#include "qentutil/src/asyncs/utils.hpp"

#include "qentutil/src/asyncs/tkos.hpp"

namespace qentutil::asyncs::utils {

boost::asio::awaitable<void> waitctx(Context ctx) {
    while (!ctx.done()) co_await tkos::sleep(kWaitStep);
}

boost::asio::awaitable<void> waitctxs(Context ctx, std::chrono::nanoseconds timeout) {
    Context child = Context::with_timeout(ctx, timeout);
    while (!child.done()) co_await tkos::sleep(kWaitStep);
}

}  // namespace qentutil::asyncs::utils
