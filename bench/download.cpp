// Downloads one URL through the HTTP client and reports the throughput.
//
//   bench_download URL [--out FILE] [--h1] [--ca PEMFILE] [--connect-to IP] [--threads N] [--layer]
//
// Without --out the body is read and dropped. --h1 offers only "http/1.1" in
// TLS negotiation. --ca trusts that CA in place of the built-in roots.
// --connect-to sends every name lookup to the given address. --threads sets
// the runtime's worker count. --layer measures the HTTP/2 layer alone (https).
// seconds and transfer_cpu_s cover the transfer only, not the start (the
// built-in roots are parsed once per process).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "bench/benchopts.hpp"
#include "vasklib/src/https/httpcli/newconn.hpp"

namespace asio = boost::asio;
using namespace vasklib::https::httpcli;

namespace {

int usage() {
    std::fprintf(stderr, "usage: bench_download URL [--out FILE] [--h1] [--ca PEMFILE] [--connect-to IP] [--threads N] [--layer]\n");
    return 2;
}

// CPU seconds of the whole process (every thread) so far.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Outcome {
    Result<void> r;
    unsigned status = 0;
    unsigned version = 0;
    std::uint64_t bytes = 0;
};

// Reads the body to its end, writing it to fd when one is open.
template <class Next>
asio::awaitable<void> drain(Next next, int fd, Outcome& o) {
    for (;;) {
        FrameResult f = co_await next();
        if (!f) {
            o.r = std::move(f).error();
            co_return;
        }
        if (!*f) co_return;
        if (!(*f)->is_data()) continue;
        const auto& d = (*f)->data_ref();
        o.bytes += d.size();
        for (std::size_t off = 0; fd >= 0 && off < d.size();) {
            auto n = ::write(fd, d.data() + off, d.size() - off);
            if (n <= 0) {
                o.r = IoError::other("write failed");
                co_return;
            }
            off += static_cast<std::size_t>(n);
        }
    }
}

asio::awaitable<Outcome> download(std::shared_ptr<Client> cli, std::string url, int fd) {
    Outcome o;
    Request req;
    req.uri = boost::urls::url(url);
    auto res = co_await cli->send(std::move(req), std::chrono::seconds(60));
    if (!res) {
        o.r = std::move(res).error();
        co_return o;
    }
    o.status = res->status;
    o.version = res->version;
    auto next = [&res] { return res->body.poll_frame(); };  // named: see runtime.hpp
    co_await drain(next, fd, o);
    co_return o;
}

// The HTTP/2 layer alone over an unguarded TLS stream, without the client's
// pool and guarded stream: shows what the layer itself costs.
asio::awaitable<Outcome> layer_download(std::string url, TlsRoots roots, Resolver resolver, int fd) {
    Outcome o;
    boost::urls::url u(url);
    auto ex = asio::make_strand(co_await asio::this_coro::executor);
    std::string port = u.has_port() ? std::string(u.port()) : "443";
    auto sock = co_await tcp_connect_text(ex, std::string(u.host()) + ":" + port, resolver);
    if (!sock) {
        o.r = std::move(sock).error();
        co_return o;
    }
    auto tls = co_await conv_conn_tls(std::move(*sock), std::string(u.host()), false, roots);
    if (!tls) {
        o.r = std::move(tls).error();
        co_return o;
    }
    auto hs = co_await vasklib::https::h2conn::handshake(std::make_unique<TlsAnyStream>(std::move(*tls->stream)), {});
    if (!hs) {
        o.r = std::move(hs).error();
        co_return o;
    }
    Request req;
    req.uri = u;
    auto r = co_await hs->sender.try_send_request(std::move(req));
    if (r.index() != 0) {
        o.r = std::get<1>(r).error;
        co_return o;
    }
    auto& resp = std::get<0>(r);
    o.status = resp.status;
    o.version = resp.version;
    auto next = [&resp] { return resp.body->next_frame(); };
    co_await drain(next, fd, o);
    co_return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string url = argv[1], out, ca, connect_to;
    bool h1 = false;
    std::size_t threads = 0;
    bool layer = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (a == "--ca" && i + 1 < argc)
            ca = argv[++i];
        else if (a == "--connect-to" && i + 1 < argc)
            connect_to = argv[++i];
        else if (a == "--threads" && i + 1 < argc)
            threads = std::stoul(argv[++i]);
        else if (a == "--layer")
            layer = true;
        else if (a == "--h1")
            h1 = true;
        else
            return usage();
    }
    spdlog::set_level(spdlog::level::warn);

    auto parsed = benchopts::establish_options(ca, connect_to);
    if (!parsed) return 1;
    EstablishOptions opts = std::move(*parsed);
    int fd = -1;
    if (!out.empty()) {
        fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            std::perror("open");
            return 1;
        }
    }

    TlsRoots opts_roots = trusted_roots(opts);
    Resolver opts_resolver = opts.resolver;
    qentutil::asyncs::runtime::RuntimeOptions ro;
    ro.worker_threads = threads;
    qentutil::asyncs::runtime::Runtime rt(ro);
    qentutil::asyncs::tkoctxs::Context root;
    ClientOptions copts;
    copts.alpn_h1_only = h1;
    auto cli = Client::create(root, rt.executor(), make_establish(std::move(opts)), copts);

    const double cpu0 = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    Outcome o = layer ? rt.block_on(layer_download(url, opts_roots, opts_resolver, fd)) : rt.block_on(download(cli, url, fd));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu0;
    if (fd >= 0) ::close(fd);
    root.cancel();
    rt.shutdown();

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    if (!o.r) {
        std::fprintf(stderr, "failed: %s\n", o.r.error().msg.c_str());
        return 1;
    }
    std::printf("status=%u http=%s bytes=%llu seconds=%.3f MB/s=%.1f transfer_cpu_s=%.3f peak_rss_MiB=%.1f\n", o.status,
                o.version == 20 ? "2" : "1.1", static_cast<unsigned long long>(o.bytes), secs,
                secs > 0 ? o.bytes / secs / 1e6 : 0.0, cpu, ru.ru_maxrss / 1024.0);
    return 0;
}
