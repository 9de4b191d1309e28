/*
 * Runs POSIX file calls for coroutines and reports their outcome as Results. File's read, write,
 * sync_all and size wrap their system call in a job, and with_fd sends that job to the blocking
 * pool with a share of the descriptor. The coroutine is suspended until the job has stored its
 * result. A closed File reaches the job as descriptor -1, which becomes an InvalidInput error
 * before any system call is made.
 */
#include "qentutil/src/asyncs/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qentutil::asyncs::fs {

using io::IoError;
using io::Result;
namespace asio = boost::asio;

// Runs when the last share goes, which can be on a pool thread if a job outlives the File. A
// negative number, possible through from_fd, is not passed to close.
File::Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

namespace {
IoError closed_error() { return {io::ErrorKind::InvalidInput, "file is closed"}; }
}  // namespace

Result<File> File::open_blocking(const std::filesystem::path& path, const OpenOptions& o) {
    // Set in the open call itself, so a process started by another thread at that moment cannot
    // inherit the descriptor.
    int flags = O_CLOEXEC;
    // append implies writing: read with append gives O_RDWR, append alone O_WRONLY, and no flag at
    // all O_RDONLY.
    if (o.read && (o.write || o.append)) {
        flags |= O_RDWR;
    } else if (o.write || o.append) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if (o.append) flags |= O_APPEND;
    // create_new wins over create; O_EXCL then makes an existing path fail with EEXIST.
    if (o.create_new) {
        flags |= O_CREAT | O_EXCL;
    } else if (o.create) {
        flags |= O_CREAT;
    }
    if (o.truncate) flags |= O_TRUNC;
    int fd;
    do {
        // The mode counts only when the file is created, and the process umask is applied to it.
        fd = ::open(path.c_str(), flags, static_cast<mode_t>(o.mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io::from_errno(errno);
    return File(fd);
}

asio::awaitable<Result<File>> File::open(std::filesystem::path path, OpenOptions opts) {
    // The job owns its copy of the path, because it may still run after the waiting coroutine is
    // gone.
    auto job = [path = std::move(path), opts]() { return open_blocking(path, opts); };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

Result<std::size_t> read_fd(int fd, std::uint8_t* buf, std::size_t len) {
    if (fd < 0) return closed_error();
    for (;;) {
        ssize_t n = ::read(fd, buf, len);
        // Zero is a success here and means end of file when len is above zero.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return io::from_errno(errno);
    }
}

Result<std::size_t> write_fd(int fd, const std::uint8_t* buf, std::size_t len) {
    if (fd < 0) return closed_error();
    for (;;) {
        ssize_t n = ::write(fd, buf, len);
        // A short count is passed on: if 10 of 100 bytes are accepted, the caller has to send the
        // other 90.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return io::from_errno(errno);
    }
}

Result<std::size_t> writev_fd(int fd, const iovec* iov, int count) {
    if (fd < 0) return closed_error();
    for (;;) {
        ssize_t n = ::writev(fd, iov, count);
        // The count spans all segments and may end in the middle of one.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return io::from_errno(errno);
    }
}

asio::awaitable<Result<std::vector<std::uint8_t>>> File::read(std::size_t max) {
    auto job = [max](int fd) -> Result<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> buf(max);
        auto n = read_fd(fd, buf.data(), buf.size());
        if (!n) return std::move(n).error();
        // With max 4096 and 10 bytes read, the vector shrinks to 10; at the end of the file it
        // becomes empty.
        buf.resize(*n);
        return buf;
    };
    co_return co_await with_fd(std::move(job));
}

asio::awaitable<Result<std::size_t>> File::write(bytes::Bytes data) {
    // Moving data into the job keeps the bytes alive until the write returns, even if the wait is
    // cancelled.
    auto job = [data = std::move(data)](int fd) { return write_fd(fd, data.data(), data.size()); };
    co_return co_await with_fd(std::move(job));
}

asio::awaitable<Result<void>> File::flush() {
    if (!fd_) co_return closed_error();
    co_return Result<void>{};
}

asio::awaitable<Result<void>> File::sync_all() {
    auto job = [](int fd) -> Result<void> {
        if (fd < 0) return closed_error();
        if (::fsync(fd) != 0) return io::from_errno(errno);
        return {};
    };
    co_return co_await with_fd(std::move(job));
}

asio::awaitable<Result<std::uint64_t>> File::size() {
    auto job = [](int fd) -> Result<std::uint64_t> {
        if (fd < 0) return closed_error();
        struct stat st {};
        if (::fstat(fd, &st) != 0) return io::from_errno(errno);
        return static_cast<std::uint64_t>(st.st_size);
    };
    co_return co_await with_fd(std::move(job));
}

}  // namespace qentutil::asyncs::fs
