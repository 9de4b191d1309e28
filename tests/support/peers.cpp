/*
 * Creates what HTTP client tests need around them: temp directories, certificates made by the
 * openssl command, and server processes on the loopback address. Each child is started by spawn()
 * with its output appended to a log file. Peer owns the pid of a server and ends it through
 * end_process(). A server's port is either picked beforehand by free_port() and written into its
 * arguments, or chosen by a python script and read back from a file. Starting returns only once
 * the port is known to accept or has been reported, and throws otherwise.
 */
#include "tests/support/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vask::testsupport {

qentutil::io::Result<std::vector<boost::asio::ip::address>> loopback(std::string_view) {
    return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
}

namespace {

// A file that is missing or cannot be opened gives an empty string, which start_py_path relies on
// while it polls for the port file.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Appending lets successive commands share one log, as the openssl runs do.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added, so stdout must already be the log when stderr
    // is duplicated from it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the spawn call; the list must end in a null
    // pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, so errno is not consulted.
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

bool alive(pid_t pid) {
    if (pid <= 0) return false;
    int st = 0;
    // waitpid returns 0 only while the child is still running. If it has exited, this call reaps
    // it, and later calls get -1 and also answer false.
    return waitpid(pid, &st, WNOHANG) == 0;
}

std::string source_dir() { return VASK_TEST_SOURCE_DIR; }

}  // namespace

void end_process(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // 100 polls of 20 ms give the process about 2 s to react to SIGTERM.
    for (int i = 0; i < 100; ++i) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        // A negative result covers a child that was already reaped, for example by alive().
        if (r == pid || r < 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    int st = 0;
    // SIGKILL cannot be caught or ignored, so this wait may block; it also keeps the child from
    // staying a zombie.
    waitpid(pid, &st, 0);
}

TempDir::TempDir() {
    static std::atomic<unsigned> seq{0};
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto p = fs::temp_directory_path() /
                 ("vask-" + std::to_string(getpid()) + "-" + std::to_string(seq++) + "-" + std::to_string(rd() % 100000));
        std::error_code ec;
        // create_directory returns false without an error when the name already exists, so a
        // directory made by someone else is never adopted and the loop tries another name.
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot make a temp dir");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

int run_command(const std::vector<std::string>& argv, const fs::path& log) {
    pid_t pid = spawn(argv, log);
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal has no exit status and is reported as -1, which callers treat as
    // failure like any non-zero status.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// ---------------------------------------------------------------------------

namespace {
// Makes a self-signed certificate that may sign others, with an unencrypted key so that later
// openssl runs need no passphrase. The tag names both files in dir.
CertFiles make_ca(const fs::path& dir, const std::string& tag, const std::string& cn) {
    CertFiles ca{dir / (tag + ".pem"), dir / (tag + ".key")};
    int rc = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-keyout", ca.key.string(), "-out", ca.cert.string(), "-days", "3650", "-subj",
                          "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"},
                         dir / "openssl.log");
    if (rc != 0) throw std::runtime_error("openssl: cannot make the test CA");
    return ca;
}
}  // namespace

// The directory must exist already. The tags "ca" and "foreign-ca" are taken by these files, so a
// leaf with either tag would overwrite a CA's certificate and key.
TestPki::TestPki(fs::path dir) : dir_(std::move(dir)) {
    ca_ = make_ca(dir_, "ca", "Tovaro Test CA");
    foreign_ca_ = make_ca(dir_, "foreign-ca", "Foreign Test CA");
}

std::string TestPki::ca_pem() const { return slurp(ca_.cert); }

// Works in three steps: a new key with a signing request, an extension file, then the certificate
// signed by ca. All files are named after the tag, so reusing a tag replaces the earlier
// certificate. Without names, the tag becomes the common name and no subjectAltName is written.
CertFiles TestPki::sign(const CertFiles& ca, const std::string& tag, const std::vector<std::string>& names,
                        int days) const {
    CertFiles out{dir_ / (tag + ".pem"), dir_ / (tag + ".key")};
    auto csr = dir_ / (tag + ".csr");
    auto ext = dir_ / (tag + ".ext");
    auto log = dir_ / "openssl.log";
    if (run_command({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                     out.key.string(), "-out", csr.string(), "-subj", "/CN=" + (names.empty() ? tag : names[0])},
                    log) != 0)
        throw std::runtime_error("openssl: cannot make a key");
    std::string san;
    for (const auto& n : names) {
        in6_addr a6{};
        in_addr a4{};
        bool ip = inet_pton(AF_INET, n.c_str(), &a4) == 1 || inet_pton(AF_INET6, n.c_str(), &a6) == 1;
        san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
    }
    {
        // The inner scope closes the stream, so the extensions are on disk before openssl reads
        // them.
        std::ofstream e(ext);
        e << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
        if (!san.empty()) e << "subjectAltName=" << san << "\n";
    }
    if (run_command({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.cert.string(), "-CAkey",
                     ca.key.string(), "-CAcreateserial", "-out", out.cert.string(), "-days", std::to_string(days),
                     "-extfile", ext.string()},
                    log) != 0)
        throw std::runtime_error("openssl: cannot sign a certificate");
    return out;
}

CertFiles TestPki::leaf(const std::string& tag, const std::vector<std::string>& names, int days) const {
    return sign(ca_, tag, names, days);
}

CertFiles TestPki::foreign_leaf(const std::string& tag, const std::vector<std::string>& names) const {
    return sign(foreign_ca_, tag, names, 30);
}

// ---------------------------------------------------------------------------

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to pick a free port, which getsockname then reveals.
    a.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // From here on another process may take the port, which is why start_on_port retries with a
    // new one.
    close(fd);
    return ntohs(a.sin_port);
}

bool wait_port(int port, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // Each try uses a new socket, since one whose connect failed cannot be portably reused. A
        // successful probe is a real connection that the peer sees open and close at once.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        close(fd);
        if (rc == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::size_t log_count(const fs::path& log, std::string_view fragment) {
    // A log that does not exist yet reads as no lines and counts 0, so polling may begin before
    // the peer has written anything.
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(fragment) != std::string::npos) ++n;
    return n;
}

// Setting the source's pid to -1 passes on ownership: its destructor then has nothing to stop.
Peer::Peer(Peer&& o) noexcept : pid_(o.pid_), port_(o.port_) { o.pid_ = -1; }
Peer& Peer::operator=(Peer&& o) noexcept {
    if (this != &o) {
        // The process held so far is ended before its pid is overwritten. The self-assignment
        // check above keeps an object from stopping its own server.
        stop();
        pid_ = o.pid_;
        port_ = o.port_;
        o.pid_ = -1;
    }
    return *this;
}
Peer::~Peer() { stop(); }
bool Peer::running() const { return alive(pid_); }
// May be called repeatedly, because end_process ignores a pid of -1.
void Peer::stop() {
    end_process(pid_);
    pid_ = -1;
}

Peer Peer::start_on_port(std::vector<std::string> argv, const fs::path& log) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = free_port();
        auto args = argv;
        for (auto& a : args)
            for (auto pos = a.find("{port}"); pos != std::string::npos; pos = a.find("{port}"))
                a.replace(pos, 6, std::to_string(port));
        Peer p;
        p.pid_ = spawn(args, log);
        p.port_ = port;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until && p.running()) {
            // Short waits of 100 ms alternate with the running() check, so a peer that dies at
            // once costs little of the 20 s allowed per attempt.
            if (wait_port(port, std::chrono::milliseconds(100))) return p;
        }
        p.stop();
    }
    throw std::runtime_error("peer did not start: " + argv[0] + " (see " + log.string() + ")");
}

Peer Peer::start_py(const std::string& script, std::vector<std::string> args, const fs::path& workdir) {
    return start_py_path(source_dir() + "/tests/support/py/" + script, std::move(args), workdir, script + ".log");
}

Peer Peer::start_py_path(const fs::path& script, std::vector<std::string> args, const fs::path& workdir,
                         const std::string& log_name) {
    static std::atomic<unsigned> seq{0};
    // The counter gives each start its own file, so the port of an earlier peer in the same
    // workdir is not mistaken for this one's.
    auto port_file = workdir / ("port-" + std::to_string(seq++));
    std::vector<std::string> argv{"python3", "-u", script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--port-file", port_file.string()});
    Peer p;
    p.pid_ = spawn(argv, workdir / log_name);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && p.running()) {
        auto text = slurp(port_file);
        // The newline marks a complete number. Without this check, a read in the middle of a write
        // could take "80" out of "8080" as the port.
        if (!text.empty() && text.back() == '\n') {
            p.port_ = std::stoi(text);
            return p;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Leaving by exception destroys p, which stops a script that is still running.
    throw std::runtime_error("python peer did not start: " + script.string());
}

Peer start_nghttpd(const fs::path& docroot, const CertFiles* tls, const fs::path& workdir,
                   std::vector<std::string> extra) {
    std::vector<std::string> argv{"nghttpd", "-a", "127.0.0.1", "-d", docroot.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (tls) {
        // Port, key and certificate are positional and in this order, so options, including extra,
        // go before them.
        argv.insert(argv.end(), {"{port}", tls->key.string(), tls->cert.string()});
    } else {
        argv.insert(argv.end(), {"--no-tls", "{port}"});
    }
    return Peer::start_on_port(argv, workdir / "nghttpd.log");
}

Peer start_nghttpx(const CertFiles& tls, int backend_port, const fs::path& workdir) {
    // The empty configuration keeps system settings out, and --single-process keeps the server in
    // the one process whose pid Peer holds.
    std::vector<std::string> argv{"nghttpx",
                                  "--conf=/dev/null",
                                  "--frontend=127.0.0.1,{port}",
                                  "--backend=127.0.0.1," + std::to_string(backend_port),
                                  "--workers=1",
                                  "--no-ocsp",
                                  "--single-process",
                                  "--accesslog-file=/dev/null",
                                  "--errorlog-file=" + (workdir / "nghttpx-error.log").string(),
                                  "--pid-file=" + (workdir / "nghttpx.pid").string(),
                                  tls.key.string(),
                                  tls.cert.string()};
    return Peer::start_on_port(argv, workdir / "nghttpx.log");
}

Peer start_h1server(const fs::path& workdir, const CertFiles* tls, const std::string& alpn) {
    std::vector<std::string> args{"--dir", workdir.string()};
    // An empty alpn is passed as "-" to keep a visible argument after the option. Without tls,
    // alpn has no effect.
    if (tls) args.insert(args.end(), {"--cert", tls->cert.string(), "--key", tls->key.string(), "--alpn", alpn.empty() ? "-" : alpn});
    return Peer::start_py("h1server.py", args, workdir);
}

void write_pattern_file(const fs::path& p, std::size_t n) {
    std::ofstream out(p, std::ios::binary);
    std::string buf;
    buf.reserve(65536);
    for (std::size_t i = 0; i < n; ++i) {
        buf.push_back(pattern_byte(i));
        if (buf.size() == 65536) {
            out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
            buf.clear();
        }
    }
    // Writes what is left after the full blocks: for n = 70000, one block of 65536 bytes and then
    // 4464. With n = 0 the file is created empty.
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

}  // namespace vask::testsupport
