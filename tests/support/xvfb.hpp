// An X server of the test's own (Xvfb), on a display number it picks itself;
// stopped with the object.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

// Passed to posix_spawnp so that the server inherits the test's environment.
extern char** environ;

namespace vask::testsupport {

class Xvfb {
public:
    Xvfb() = default;
    // A copy would hold the same process id, and both destructors would signal and reap it.
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // false with the reason when no server came up within 30 s.
    bool start(std::string* err, const char* screen = "1280x800x24") {
        // Xvfb writes its chosen display number and a newline to the descriptor named by
        // -displayfd. The pipe is made without close-on-exec, so the child inherits the write end
        // under the same number.
        int fds[2];
        if (::pipe(fds) != 0) return fail(err, "pipe");
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", nullptr};
        if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            // A failed spawn leaves pid_ unspecified; 0 keeps the destructor from signalling some
            // unrelated process.
            pid_ = 0;
            return fail(err, "Xvfb cannot be started (scripts/install-deps installs it)");
        }
        ::close(fds[1]);
        // The parent's write end is closed by now, so if Xvfb dies early the read reports end of
        // file instead of waiting out the 30 s.
        std::string num;
        pollfd p{fds[0], POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (num.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            // Short waits of 200 ms let the loop look at the deadline again. The number may arrive
            // in pieces, so only the newline completes it.
            if (::poll(&p, 1, 200) > 0) {
                char buf[16];
                const ssize_t n = ::read(fds[0], buf, sizeof buf);
                if (n <= 0) break;
                num.append(buf, static_cast<std::size_t>(n));
            }
        }
        ::close(fds[0]);
        // pid_ stays set on this path, so the destructor still stops a server that started but did
        // not report.
        if (num.find('\n') == std::string::npos) return fail(err, "Xvfb did not report its display");
        // "99\n" becomes ":99", the form DISPLAY takes.
        display_ = ":" + num.substr(0, num.find('\n'));
        return true;
    }
    // Waits after the signal so that no zombie is left; this blocks until the server exits.
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    static bool fail(std::string* err, const char* why) {
        if (err != nullptr) *err = why;
        return false;
    }
    pid_t pid_ = 0;
    std::string display_;
};

}  // namespace vask::testsupport
