// Runs coroutines on a small multi-threaded io_context from test code.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <type_traits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace testsupport {

// Owns an io_context and the threads that serve it, so that blocking test code can drive
// coroutines. run() spawns the coroutine on a strand, blocks the calling thread on a future and
// hands back the value or rethrows what the coroutine threw. The work guard keeps the threads
// inside io_.run() while nothing is queued, until the destructor lets them go.
class IoThreads {
public:
    explicit IoThreads(int n = 2) : guard_(io_.get_executor()) {
        for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~IoThreads() {
        guard_.reset();
        // Dropping the guard alone would leave the threads running while any operation is still
        // pending, so stop() makes io_.run() return and the joins cannot hang on an unfinished
        // coroutine.
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor ex() { return io_.get_executor(); }

    // Runs the coroutine to completion (generous bound) and returns its value.
    template <class T>
    T run(boost::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(60)) {
        // A strand per task, as the runtime gives its tasks.
        auto ex = boost::asio::make_strand(io_);
        if constexpr (std::is_void_v<T>) {
            auto fut = boost::asio::co_spawn(ex, std::move(aw), boost::asio::use_future);
            if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
            // get() yields no value here, but it rethrows an exception that left the coroutine.
            fut.get();
        } else {
            // co_spawn wants a default-constructible result.
            auto fut = boost::asio::co_spawn(ex, wrap(std::move(aw)), boost::asio::use_future);
            if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
            return std::move(*fut.get());
        }
    }

private:
    template <class T>
    static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> aw) {
        co_return std::optional<T>(co_await std::move(aw));
    }
    boost::asio::io_context io_;
    // Must stay below io_, because it is built from the executor of io_.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace testsupport
