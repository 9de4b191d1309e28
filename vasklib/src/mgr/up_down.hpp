// The live state of one transfer task, shared by every copy of its item:
// bytes moved, last second's speed, status code, the text the user sees, a
// small text map of task data, and whether the task file must be written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/asyncs/locks.hpp"
#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/context.hpp"

namespace vasklib::mgr::up_down {

// Status codes.
inline constexpr std::int32_t kWaiting = 0;
inline constexpr std::int32_t kRunning = 1;
inline constexpr std::int32_t kFinished = 5;
inline constexpr std::int32_t kStopped = 6;
inline constexpr std::int32_t kFailed = 7;

namespace texts {
inline constexpr std::string_view STOPPED = "已被停止";
}  // namespace texts

// Results come from outside (service replies, system errors) and are stored in
// task files, which the loader reads only up to a limit.
inline constexpr std::size_t kResultCap = 1024;

struct Inner {
    std::atomic<std::uint64_t> size{0};
    qentutil::asyncs::locks::Mutex<std::map<std::string, std::string>> data_map;
    std::atomic<std::uint64_t> speedln{0};
    std::atomic<std::int32_t> status{0};
    std::mutex result_mu;
    std::optional<std::string> result;
    std::atomic<bool> needsave{true};
    // Serialises the writes of the task file; true once the task is deleted.
    qentutil::asyncs::locks::Mutex<bool> file_gate{false};
};

// A handle; copies share one record.
class UpDownItStatus {
public:
    // Code 0, no result, empty map, needs saving.
    UpDownItStatus();
    // Restored from a task file: size and speed 0, not needing a save; the map
    // from databts when it is a JSON object of texts, else empty.
    static UpDownItStatus new_stat(std::int32_t status, std::optional<std::string> result,
                                   const std::optional<std::string>& databts);

    void set_status(std::int32_t code) const;
    std::int32_t status() const;
    // Stores `to` only while the code is still `from`; true when it did.
    bool compare_set_status(std::int32_t from, std::int32_t to) const;

    // The text is capped at kResultCap bytes on a UTF-8 boundary.
    void set_result(std::string_view text) const;
    std::optional<std::string> result() const;
    void clean_result() const;
    // A failed run: a stopped task shows the stop text and stays stopped;
    // otherwise the code becomes 7 with the text. The code changes only if it
    // is still the one read, so a stop that lands meanwhile is kept.
    void errstat(std::string_view text) const;

    void set_size(std::uint64_t n) const;
    // Adds n and returns the new count.
    std::uint64_t add_size(std::uint64_t n) const;
    std::uint64_t size() const;
    void set_speedln(std::uint64_t n) const;
    std::uint64_t speedln() const;

    bool needsave() const;
    void willsave() const;

    boost::asio::awaitable<void> set_data(std::string key, std::string value) const;
    boost::asio::awaitable<std::optional<std::string>> get_data(std::string key) const;
    // The map as a compact JSON object text.
    boost::asio::awaitable<std::optional<std::string>> databts() const;

    qentutil::asyncs::locks::Mutex<bool>& file_gate() const { return inner_->file_gate; }
    bool same_as(const UpDownItStatus& o) const { return inner_ == o.inner_; }

private:
    explicit UpDownItStatus(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

// Until sctx ends, shows the bytes counted in each period as the speed;
// then shows 0, so a finished or stopped task keeps no last speed.
boost::asio::awaitable<void> sample_speed(const UpDownItStatus& st, std::atomic<std::uint64_t>& counter,
                                          qentutil::Context sctx, std::chrono::milliseconds period);

// Ends a sampler task once its context is stopped and shows 0: cancelled in
// its wait rather than left to see the stop at its next poll, so that the end
// of a run is not held back by it.
boost::asio::awaitable<void> end_sampler(qentutil::asyncs::runtime::JoinHandle<void>& smp, const UpDownItStatus& st);

}  // namespace vasklib::mgr::up_down
