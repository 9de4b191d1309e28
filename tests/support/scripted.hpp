// A scripted HTTP/1.1 server on 127.0.0.1 for client tests: each accepted
// connection runs the test's script, which reads requests and writes exact
// bytes (split into writes as the test wants). Stopped by its destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

class ScriptedConn {
public:
    explicit ScriptedConn(int fd) : fd_(fd) {}
    // Reads one request head (up to the blank line) and a body of its
    // Content-Length; "" when the peer closed or 10 s went by.
    std::string read_request();
    // Writes the bytes as one write (TCP_NODELAY: one segment when small).
    void send(const std::string& bytes);
    // Waits until the peer closed the connection (bounded); true if it did.
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(10));
    int fd() const { return fd_; }

private:
    int fd_;
    std::string pending_;
};

class ScriptedServer {
public:
    using Script = std::function<void(ScriptedConn&, int index)>;
    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace testsupport
