/*
 * Runs the tools/cloud server as a child process and drives it over a small blocking HTTP client.
 * The constructor builds the command line, starts the process through Peer and settles which port
 * answers control calls: the serving port without TLS, a separate plain port with it. The public
 * helpers for faults, the log, tickets and uploads go through control(), which makes one
 * exchange() per call, turns a status other than 200 into an exception and parses the answer as
 * JSON. No connection is kept between calls.
 */
#include "tests/support/standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vask::testsupport {

namespace {

// One HTTP/1.1 exchange with Connection: close, read to the end: enough for
// the control endpoint, and independent of the client under test.
std::pair<int, std::string> exchange(int port, const std::string& method, const std::string& target,
                                     const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("standin control: socket");
    // Both directions get 30 s for each blocking call, so a server that hangs fails the test
    // instead of stalling it.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("standin control: connect");
    }
    // Connection: close lets the end of the stream mark the end of the answer, so the read loop
    // below needs no length parsing.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t off = 0; off < req.size();) {
        ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("standin control: send");
        }
        off += static_cast<std::size_t>(n);
    }
    std::string resp;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        resp.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto sp = resp.find(' ');
    auto end = resp.find("\r\n\r\n");
    // A timeout or reset ends the read loop just like a normal close; an answer without a complete
    // head is caught here.
    if (sp == std::string::npos || end == std::string::npos) throw std::runtime_error("standin control: no answer");
    // In "HTTP/1.1 200 OK" the first blank is at 8, so the three characters from 9 give 200. The
    // body starts after the 4 bytes of the blank line.
    return {std::stoi(resp.substr(sp + 1, 3)), resp.substr(end + 4)};
}

// Reads the first line only. A file that cannot be opened gives "", which the constructor reports
// as a missing plain port.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

}  // namespace

Standin::Standin(const fs::path& root, const fs::path& workdir, Options o) : root_(root), tls_(o.tls != nullptr) {
    fs::create_directories(root_);
    std::vector<std::string> args{"serve", "--root", root_.string(), "--idle", "60"};
    // The process id and the object's address keep the name apart from those of other live
    // instances that share workdir.
    const auto plain_file = workdir / ("standin-plain-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    if (o.tls) {
        args.insert(args.end(), {"--tls", o.tls->cert.string(), o.tls->key.string(), "--alpn",
                                 o.alpn.empty() ? "-" : o.alpn, "--plain-port-file", plain_file.string()});
    }
    // The caller's options go last, after the fixed ones and the TLS ones.
    args.insert(args.end(), o.extra.begin(), o.extra.end());
    peer_ = Peer::start_py_path(fs::path(VASK_TEST_SOURCE_DIR) / "tools" / "cloud", args, workdir, "standin.log");
    control_port_ = peer_.port();
    if (tls_) {
        // The plain twin's port file is written before the main one.
        auto text = slurp(plain_file);
        if (text.empty()) throw std::runtime_error("standin: no plain port");
        // From here control calls use the plain port, so exchange() needs no TLS, while port() and
        // base() still give the TLS port.
        control_port_ = std::stoi(text);
    }
}

std::string Standin::base(const std::string& host) const {
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port());
}

// The name is pasted into the target as it is, so it may carry a query, as ticket() does; values
// in that query must already be encoded.
nlohmann::json Standin::control(const std::string& method, const std::string& name, const std::string& body) const {
    auto [status, text] = exchange(control_port_, method, "/_ctl/" + name, body);
    if (status != 200) throw std::runtime_error("standin control " + name + ": " + std::to_string(status) + " " + text);
    return nlohmann::json::parse(text);
}

void Standin::fault(const nlohmann::json& spec) const { control("POST", "faults", spec.dump()); }
void Standin::clear_faults() const { control("DELETE", "faults"); }
void Standin::clear_log() const { control("DELETE", "log"); }

std::vector<nlohmann::json> Standin::log() const {
    auto v = control("GET", "log");
    return {v.begin(), v.end()};
}

std::vector<nlohmann::json> Standin::log_for(const std::string& path_prefix) const {
    std::vector<nlohmann::json> out;
    for (auto& e : log())
        if (e["target"].get<std::string>().rfind(path_prefix, 0) == 0) out.push_back(e);
    return out;
}

namespace {
// Percent-encodes bytes for a query value and leaves '/' readable. The bytes are unsigned so that
// the shift gives a valid index: 0xE4 becomes "%E4" from 14 and 4, and a blank becomes "%20".
std::string qenc(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
}  // namespace

nlohmann::json Standin::ticket(const std::string& rel, const std::string& downhost) const {
    return control("GET", "ticket?file=" + qenc(rel) + "&downhost=" + qenc(downhost));
}

nlohmann::json Standin::upreq(const fs::path& file, const std::string& uphosts) const {
    // Sends only the file's path, not its content.
    return control("POST", "upreq", nlohmann::json{{"path", file.string()}, {"uphosts", uphosts}}.dump());
}

void Standin::offer(const nlohmann::json& value) const { control("POST", "version", value.dump()); }

}  // namespace vask::testsupport
