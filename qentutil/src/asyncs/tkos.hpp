// Asynchronous sleep on the runtime's timer.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace qentutil::asyncs::tkos {

// Sleeps for the duration on the calling task's executor; cancellation throws
// operation_aborted at once.
boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d);

}  // namespace qentutil::asyncs::tkos
