/*
 * Takes lines from callers through a bounded queue and appends them to a log file in the loop of
 * run. push touches just the queue; run takes a line, and write_line repeats check_file until the
 * live file is open and within its limit, then writes. pending_mu guards the queue and file_mu the
 * descriptor; they are never held together, so a slow disk does not block push. After a stop, run
 * still writes out what is queued.
 */
#include "qentutil/src/filesplit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/core.h>

namespace qentutil::filesplit {
namespace fs = std::filesystem;
namespace {

using io::ErrorKind;
using io::IoError;

Settings with_defaults(Settings s) {
    if (s.max_lines == 0) s.max_lines = default_max_lines;
    if (s.max_kb == 0) s.max_kb = default_max_kb;
    if (s.max_files == 0) s.max_files = default_max_files;
    return s;
}

std::string numbered(const std::string& path, std::size_t k) { return fmt::format("{}.{}", path, k); }

std::optional<std::string> take_line(Inner& in) {
    std::lock_guard lk(in.pending_mu);
    return in.pending.pop_front();
}

// Closes the live file and shifts the numbered copies; always ends with
// Interrupted "need open" so the caller opens a fresh live file.
IoError rotate(Inner& in) {
    ::close(in.fd);
    in.fd = -1;
    std::this_thread::sleep_for(in.tuning.rotate_pause);
    const std::string& path = in.settings.path;
    std::error_code ec;
    // With max_files 3, path.2 is removed, path.1 becomes path.2 and the live file becomes path.1.
    // Errors in ec are ignored, since a copy may not exist yet.
    if (in.settings.max_files >= 2) {
        fs::remove(numbered(path, in.settings.max_files - 1), ec);
        // Starts at the oldest copy, so that no rename lands on a copy still to be moved.
        for (std::size_t k = in.settings.max_files - 1; k >= 2; --k) {
            fs::rename(numbered(path, k - 1), numbered(path, k), ec);
        }
        fs::rename(path, numbered(path, 1), ec);
    } else {
        fs::remove(path, ec);
    }
    return IoError{ErrorKind::Interrupted, std::string(texts::need_open)};
}

// One pass over the live file: open it when closed, roll it when over the
// limit. Success means a line can be written now.
io::Result<void> check_file(Inner& in) {
    const std::string& path = in.settings.path;
    if (in.fd < 0) {
        fs::path parent = fs::path(path).parent_path();
        std::error_code ec;
        if (!parent.empty()) {
            if (!fs::exists(parent, ec)) {
                fs::create_directories(parent, ec);
            } else if (!fs::is_directory(parent, ec)) {
                return IoError::other(std::string(texts::path_err));
            }
        }
        auto len = fs::file_size(path, ec);
        in.file_size = ec ? 0 : len;
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return io::from_errno(errno, path);
        in.fd = fd;
        // Reports the open as Interrupted so that the next pass tests the size just read; a file
        // found over the limit is rolled before it gets a line.
        return IoError{ErrorKind::Interrupted, std::string(texts::need_open)};
    }
    // The test comes before the write, so the file may pass the limit by one line: with max_kb 1,
    // a file of 1024 bytes still takes a line.
    if (in.file_size.load() > std::uint64_t(in.settings.max_kb) * 1024) return rotate(in);
    return {};
}

// Errors of a write are ignored: the line is dropped.
io::Result<void> write_all(Inner& in, std::string_view line) {
    while (!line.empty()) {
        ssize_t n = ::write(in.fd, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io::from_errno(errno, "write");
        if (n == 0) return IoError::other(std::string(texts::write_err));
        in.file_size += std::uint64_t(n);
        line.remove_prefix(std::size_t(n));
    }
    return {};
}

// A line taken from the queue is finished even when a stop comes meanwhile;
// only getting the file ready is bounded, by the line window.
void write_line(Inner& in, const std::string& line) {
    // Has no parent, so that lines left after a stop can still be written. Made before the lock is
    // taken, it also counts the wait for file_mu.
    Context window = Context::with_timeout(std::nullopt, in.tuning.line_window);
    std::lock_guard lk(in.file_mu);
    bool ready = false;
    while (!window.done()) {
        auto r = check_file(in);
        if (r) {
            ready = true;
            break;
        }
        // The file was just opened or rolled, so look again. The window ends this loop if the live
        // file cannot be moved away and stays over the limit.
        if (r.error().kind == ErrorKind::Interrupted) continue;
        std::fputs(fmt::format(fmt::runtime(texts::checkfl_err), r.error().to_string()).c_str(), stdout);
        std::fflush(stdout);
        return;
    }
    if (ready) (void)write_all(in, line);
}

}  // namespace

// Members are built in the order of their declaration: settings has its defaults before pending
// takes max_lines, and ctx exists before waker uses it.
Inner::Inner(const Context& parent, Settings s, Tuning t)
    : settings(with_defaults(std::move(s))),
      tuning(t),
      ctx(Context::background(parent)),
      waker(ctx),
      pending(settings.max_lines) {}

FileSpliter::FileSpliter(const Context& parent, Settings settings, Tuning tuning)
    : inner_(std::make_shared<Inner>(parent, std::move(settings), tuning)) {}

void FileSpliter::push(std::string_view bytes) const {
    {
        std::lock_guard lk(inner_->pending_mu);
        inner_->pending.push(std::string(bytes));
    }
    inner_->waker.notify_all();
}

io::Result<void> FileSpliter::run() const {
    Inner& in = *inner_;
    const std::string& path = in.settings.path;
    if (path.empty()) return IoError::other(std::string(texts::path_empty));
    std::error_code ec;
    if (fs::is_directory(path, ec)) return IoError::other(std::string(texts::path_err));

    while (!in.ctx.done()) {
        auto line = take_line(in);
        if (!line) {
            (void)in.waker.wait_timeout(in.tuning.idle_wait);
            continue;
        }
        write_line(in, *line);
    }

    // Stopped: the lines queued up to now still go to the file.
    decltype(in.pending) rest(in.settings.max_lines);
    {
        std::lock_guard lk(in.pending_mu);
        // Swapping keeps the lock short, as the writing happens after it is released. Lines pushed
        // from here on stay in the queue.
        std::swap(rest, in.pending);
    }
    while (auto line = rest.pop_front()) write_line(in, *line);

    std::lock_guard lk(in.file_mu);
    if (in.fd >= 0) ::close(in.fd);
    in.fd = -1;
    in.file_size = 0;
    return {};
}

void FileSpliter::stop() const {
    // The context is stopped first, so that a loop woken by the close finds it done and does not
    // go back to waiting.
    inner_->ctx.stop();
    inner_->waker.close();
}

// Lines still in the queue are not waited for.
void FileSpliter::flush() const { std::lock_guard lk(inner_->file_mu); }

std::size_t FileSpliter::pending_len() const {
    std::lock_guard lk(inner_->pending_mu);
    return inner_->pending.size();
}

}  // namespace qentutil::filesplit
