// Real peers for HTTP client tests: a test CA made with the openssl CLI, and
// servers (nghttpd, nghttpx, python scripts) started on 127.0.0.1 and stopped
// by the test that owns them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "qentutil/src/io.hpp"

namespace vask::testsupport {

// Name lookup for clients under test: every name is the loopback address.
qentutil::io::Result<std::vector<boost::asio::ip::address>> loopback(std::string_view name);

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct CertFiles {
    fs::path cert;
    fs::path key;
};

// A test CA and server certificates. Everything lives in dir.
class TestPki {
public:
    explicit TestPki(fs::path dir);

    // PEM text of the CA certificate (what the client is given to trust).
    std::string ca_pem() const;
    const fs::path& ca_file() const { return ca_.cert; }

    // A server certificate for the names (DNS names; "127.0.0.1" style texts
    // become IP entries). days < 0 makes one that has already expired.
    CertFiles leaf(const std::string& tag, const std::vector<std::string>& names, int days = 30) const;
    // The same, signed by a second CA that the client does not trust.
    CertFiles foreign_leaf(const std::string& tag, const std::vector<std::string>& names) const;

private:
    CertFiles sign(const CertFiles& ca, const std::string& tag, const std::vector<std::string>& names,
                   int days) const;
    fs::path dir_;
    CertFiles ca_;
    CertFiles foreign_ca_;
};

// Runs a command (no shell) and returns its exit status; output goes to log.
int run_command(const std::vector<std::string>& argv, const fs::path& log);

// A bound-and-released port on 127.0.0.1 (for peers that cannot report the
// port they bound).
int free_port();

// Ends a child process and reaps it: SIGTERM, then SIGKILL after 2 s.
void end_process(pid_t pid);

// One server process. The destructor stops it (SIGTERM, then SIGKILL).
class Peer {
public:
    Peer() = default;
    Peer(Peer&& o) noexcept;
    Peer& operator=(Peer&& o) noexcept;
    ~Peer();

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool running() const;
    void stop();

    // Starts argv, where every "{port}" is replaced by a free port, and
    // waits until 127.0.0.1:port accepts. Retries with another port when the
    // process dies before that (the port was taken meanwhile).
    static Peer start_on_port(std::vector<std::string> argv, const fs::path& log);
    // Starts a python script from tests/support/py that binds port 0 and
    // writes the port it got into the file given by --port-file.
    static Peer start_py(const std::string& script, std::vector<std::string> args, const fs::path& workdir);
    // The same for a python script at any path; its output goes to workdir/log_name.
    static Peer start_py_path(const fs::path& script, std::vector<std::string> args, const fs::path& workdir,
                              const std::string& log_name);

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// nghttpd serving docroot; with TLS (cert given) it offers only "h2";
// without, it speaks HTTP/2 with prior knowledge (h2c).
Peer start_nghttpd(const fs::path& docroot, const CertFiles* tls, const fs::path& workdir,
                   std::vector<std::string> extra = {});
// nghttpx (TLS, ALPN h2 and http/1.1) in front of an HTTP/1 backend.
Peer start_nghttpx(const CertFiles& tls, int backend_port, const fs::path& workdir);
// The python HTTP/1.1 server (tests/support/py/h1server.py); with cert, over
// TLS offering alpn ("" offers no protocol).
Peer start_h1server(const fs::path& workdir, const CertFiles* tls = nullptr, const std::string& alpn = "http/1.1");

// Waits until 127.0.0.1:port accepts a connection.
bool wait_port(int port, std::chrono::milliseconds limit);

// Polls pred until it holds or limit has passed; the last answer of pred.
template <class F>
bool wait_until(F pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Lines of a peer's log (a verbose nghttpd's "workdir/nghttpd.log", say) that
// contain the fragment, so a test can wait for frames the peer has seen.
std::size_t log_count(const fs::path& log, std::string_view fragment);
// What a verbose nghttpd prints for each PING it receives (not for the acks).
inline constexpr std::string_view kNghttpdPingIn = "recv PING frame <length=8, flags=0x00";

// Writes a file of n bytes of a fixed pattern.
void write_pattern_file(const fs::path& p, std::size_t n);
// The byte at offset i of that pattern.
inline char pattern_byte(std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }
// The n bytes of that pattern from offset from.
inline std::string pattern_text(std::size_t from, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = pattern_byte(from + i);
    return s;
}

}  // namespace vask::testsupport
