/*
 * Suspends the calling coroutine on a steady timer, leaving the executor free for other work; a
 * zero or negative duration expires at once.
 */
#include "qentutil/src/asyncs/tkos.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qentutil::asyncs::tkos {

boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer t(ex, std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace qentutil::asyncs::tkos
