// Asynchronous waits on the polled context.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/context.hpp"

namespace qentutil::asyncs::utils {

// The polling step of the waits below.
inline constexpr std::chrono::milliseconds kWaitStep{50};

// Completes once the context is done, testing it first and then every 50 ms.
boost::asio::awaitable<void> waitctx(Context ctx);
// Completes once the context is done or the time-out has passed (a private child with
// that time-out is polled). Does not say which.
boost::asio::awaitable<void> waitctxs(Context ctx, std::chrono::nanoseconds timeout);

}  // namespace qentutil::asyncs::utils
