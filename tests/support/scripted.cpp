/*
 * Serves loopback TCP connections from a background thread and hands each one to the test's script
 * on a thread of its own. The constructor binds, listens and starts the accept loop, so port() is
 * valid once it returns. The destructor sets stop_, which the loop polls, and then waits for
 * scripts still running. Scripts can run at the same time through one shared Script object, so
 * state they capture needs its own locking.
 */
#include "tests/support/scripted.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {
// Waits until fd is readable; false after limit.
bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// Searches a lowered copy, so the header's letter case does not matter. 17 is the length of
// "\r\ncontent-length:", and strtoull skips the blank after it. Without the header the body counts
// as empty.
std::size_t content_length(const std::string& head) {
    std::string lower(head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
}
}  // namespace

std::string ScriptedConn::read_request() {
    char buf[65536];
    for (;;) {
        auto end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            // With "POST / HTTP/1.1", "Content-Length: 5" and the body "hello", end is 34 and
            // total is 34 + 4 + 5 = 43. Bytes past total stay in pending_ for the next call.
            std::size_t total = end + 4 + content_length(pending_.substr(0, end + 2));
            if (pending_.size() >= total) {
                std::string req = pending_.substr(0, total);
                pending_.erase(0, total);
                return req;
            }
        }
        if (!readable(fd_, std::chrono::seconds(10))) return {};
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return {};
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

void ScriptedConn::send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error here; SIGPIPE would by default
        // kill the test process.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

bool ScriptedConn::wait_closed(std::chrono::milliseconds limit) {
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd_, left)) return false;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // End of stream and a receive error both count as closed. Bytes read while waiting are
        // dropped, not kept in pending_.
        if (n <= 0) return true;
    }
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is still 0, so the kernel picks a free one and getsockname reads it back.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("scripted server: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        std::vector<std::thread> conns;
        while (!stop_.load()) {
            if (!readable(listen_fd_, std::chrono::milliseconds(50))) continue;
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            int index = accepted_.fetch_add(1);
            conns.emplace_back([this, fd, index] {
                ScriptedConn c(fd);
                script_(c, index);
                ::close(fd);
            });
        }
        for (auto& t : conns) t.join();
    });
}

ScriptedServer::~ScriptedServer() {
    stop_.store(true);
    // The join comes before the close, so the accept loop does not poll a closed descriptor.
    thread_.join();
    ::close(listen_fd_);
}

}  // namespace testsupport
