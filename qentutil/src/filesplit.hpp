// Writes lines to a log file from one writer loop, rolling the file by size
// into numbered copies ("path.1" is the newest copy).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"
#include "qentutil/src/list.hpp"
#include "qentutil/src/sync/waker.hpp"

namespace qentutil::filesplit {

namespace texts {
inline constexpr std::string_view path_empty = "file path is empty";
inline constexpr std::string_view path_err = "file path is err";
inline constexpr std::string_view need_open = "need open";
inline constexpr std::string_view write_err = "write err!";
inline constexpr std::string_view checkfl_err = "filespliter.appends.checkfl err:{}\n";
}  // namespace texts

// A value of 0 selects the default.
struct Settings {
    std::string path;
    std::size_t max_lines = 0;  // pending lines kept in memory
    std::size_t max_kb = 0;     // size limit of the live file, KiB
    std::size_t max_files = 0;  // files kept, the live one included
};

inline constexpr std::size_t default_max_lines = 20;
inline constexpr std::size_t default_max_kb = 1024;
inline constexpr std::size_t default_max_files = 1;

struct Tuning {
    std::chrono::milliseconds idle_wait{100};     // sleep when nothing is pending
    std::chrono::milliseconds line_window{5000};  // time one line may take to reach the file
    std::chrono::milliseconds rotate_pause{10};   // after closing the live file
};

struct Inner {
    Inner(const Context& parent, Settings s, Tuning t);

    Settings settings;
    Tuning tuning;
    Context ctx;
    sync::waker::Waker waker;
    std::mutex pending_mu;
    list::ListDequeMax<std::string> pending;  // under pending_mu
    std::mutex file_mu;
    int fd = -1;  // under file_mu
    std::atomic<std::uint64_t> file_size{0};
};

// Copies share one writer state.
class FileSpliter {
public:
    FileSpliter(const Context& parent, Settings settings, Tuning tuning = {});

    // Queues a copy of the line (the oldest pending line goes beyond
    // `max_lines`) and wakes the writer loop.
    void push(std::string_view bytes) const;
    void pushs(std::string_view bytes) const { push(bytes); }

    // The writer loop; returns once stopped, after writing every line that was
    // pending at that moment and closing the file.
    io::Result<void> run() const;
    void stop() const;
    // Waits for a write in progress; lines are written unbuffered.
    void flush() const;

    const Settings& settings() const noexcept { return inner_->settings; }
    std::size_t pending_len() const;
    std::uint64_t file_size() const noexcept { return inner_->file_size.load(); }

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace qentutil::filesplit
