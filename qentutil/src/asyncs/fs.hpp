// Files for tasks of the runtime: every system call runs on the blocking pool.
//
// The descriptor is shared with the jobs that use it, so a task that is dropped
// while a job runs leaves nothing dangling; the descriptor closes when the last
// holder lets go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/bytes.hpp"
#include "qentutil/src/io.hpp"

namespace qentutil::asyncs::fs {

struct OpenOptions {
    bool read = false;
    bool write = false;
    bool append = false;
    bool create = false;
    bool truncate = false;
    bool create_new = false;
    unsigned mode = 0644;

    static OpenOptions reading() { return {.read = true}; }
    // Write from the start; created when missing, emptied when present.
    static OpenOptions creating() { return {.write = true, .create = true, .truncate = true}; }
    // Write at the end; created when missing.
    static OpenOptions appending() { return {.write = true, .append = true, .create = true}; }
};

class File {
public:
    File() = default;

    // Opens in the calling thread.
    static io::Result<File> open_blocking(const std::filesystem::path& path, const OpenOptions& opts);
    // Opens on the blocking pool of the current runtime.
    static boost::asio::awaitable<io::Result<File>> open(std::filesystem::path path, OpenOptions opts);

    // Takes over an open descriptor (a pipe or socket works too).
    static File from_fd(int fd) { return File(fd); }

    bool is_open() const noexcept { return fd_ != nullptr; }
    int fd() const noexcept { return fd_ ? fd_->fd : -1; }
    // Lets go of this handle's share of the descriptor.
    void close() noexcept { fd_.reset(); }

    // One read of at most max bytes into a fresh buffer, cut to what was read;
    // empty at the end of the file.
    boost::asio::awaitable<io::Result<std::vector<std::uint8_t>>> read(std::size_t max);
    // One write; the count of bytes the system accepted (0 is possible).
    boost::asio::awaitable<io::Result<std::size_t>> write(bytes::Bytes data);
    // Nothing is buffered in this type: a write is with the system once it returns.
    boost::asio::awaitable<io::Result<void>> flush();
    // Data and metadata to the disk.
    boost::asio::awaitable<io::Result<void>> sync_all();
    boost::asio::awaitable<io::Result<std::uint64_t>> size();

    // Runs f(fd) on the blocking pool and returns its result. The descriptor
    // stays open until f has returned.
    template <class F>
    auto with_fd(F f) {
        auto holder = fd_;
        auto job = [holder, f = std::move(f)]() mutable { return f(holder ? holder->fd : -1); };
        return runtime::spawn_blocking(std::move(job));
    }

private:
    struct Fd {
        explicit Fd(int d) : fd(d) {}
        ~Fd();
        Fd(const Fd&) = delete;
        Fd& operator=(const Fd&) = delete;
        int fd;
    };
    explicit File(int fd) : fd_(std::make_shared<Fd>(fd)) {}

    std::shared_ptr<Fd> fd_;
};

// Blocking system calls behind File, for code on the blocking pool. EINTR is
// retried; other failures come back as errno errors.
io::Result<std::size_t> read_fd(int fd, std::uint8_t* buf, std::size_t len);
io::Result<std::size_t> write_fd(int fd, const std::uint8_t* buf, std::size_t len);
io::Result<std::size_t> writev_fd(int fd, const iovec* iov, int count);

}  // namespace qentutil::asyncs::fs
