// Small requests and uploads through the HTTP client.
//
//   bench_requests URL --get N [--h1] [--ca PEMFILE] [--connect-to IP]
//   bench_requests URL --upload BYTES [--h1] [--ca PEMFILE] [--connect-to IP]
//
// --get sends N GETs one after another (one pooled connection) and reports
// the median and 99th percentile of a whole exchange, body included.
// --upload PUTs BYTES of generated data (no length given: chunked on
// HTTP/1.1) and reports the throughput and the process's peak memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "bench/benchopts.hpp"
#include "vasklib/src/https/httpcli/newconn.hpp"

namespace asio = boost::asio;
using namespace vasklib::https::httpcli;
using Clock = std::chrono::steady_clock;

namespace {

int usage() {
    std::fprintf(stderr, "usage: bench_requests URL (--get N | --upload BYTES) [--h1] [--ca PEMFILE] [--connect-to IP]\n");
    return 2;
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Reads a body to its end; the bytes, or the error.
asio::awaitable<Result<std::uint64_t>> drain(CliResBody& body) {
    std::uint64_t n = 0;
    for (;;) {
        FrameResult f = co_await body.poll_frame();
        if (!f) co_return std::move(f).error();
        if (!*f) co_return n;
        if ((*f)->is_data()) n += (*f)->data_ref().size();
    }
}

asio::awaitable<Result<std::vector<double>>> gets(std::shared_ptr<Client> cli, std::string url, int count) {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        Request req;
        req.uri = boost::urls::url(url);
        auto res = co_await cli->send(std::move(req), std::chrono::seconds(30));
        if (!res) co_return std::move(res).error();
        auto body = co_await drain(res->body);
        if (!body) co_return std::move(body).error();
        // An error page is no 1 KiB GET: the figure would time something else.
        if (res->status != 200) co_return IoError::other("status " + std::to_string(res->status));
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    co_return us;
}

// A plain function: a lambda coroutine's captures die with the lambda object.
asio::awaitable<void> produce(ReqBodySender tx, std::uint64_t bytes) {
    constexpr std::size_t kChunk = 256 * 1024;
    const std::string chunk(kChunk, 'u');
    for (std::uint64_t sent = 0; sent < bytes; sent += kChunk) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - sent));
        // Named: GCC 12 destroys a conditional's temporary twice inside co_await.
        std::string piece = n == kChunk ? chunk : chunk.substr(0, n);
        if (!co_await tx.send(std::move(piece))) co_return;
    }
}

asio::awaitable<Result<unsigned>> upload(std::shared_ptr<Client> cli, std::string url, std::uint64_t bytes) {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<ReqChunk>(ex, 4);
    asio::co_spawn(ex, produce(std::move(tx), bytes), asio::detached);
    Request req;
    req.method = boost::beast::http::verb::put;
    req.uri = boost::urls::url(url);
    req.body = CliReqBody::channel(std::move(rx));
    auto res = co_await cli->send(std::move(req), std::chrono::seconds(600));
    if (!res) co_return std::move(res).error();
    auto body = co_await drain(res->body);
    if (!body) co_return std::move(body).error();
    co_return res->status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string url = argv[1], ca, connect_to;
    bool h1 = false;
    int count = 0;
    std::uint64_t up = 0;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--get" && i + 1 < argc)
            count = std::stoi(argv[++i]);
        else if (a == "--upload" && i + 1 < argc)
            up = std::stoull(argv[++i]);
        else if (a == "--ca" && i + 1 < argc)
            ca = argv[++i];
        else if (a == "--connect-to" && i + 1 < argc)
            connect_to = argv[++i];
        else if (a == "--h1")
            h1 = true;
        else
            return usage();
    }
    if ((count > 0) == (up > 0)) return usage();
    spdlog::set_level(spdlog::level::warn);

    auto parsed = benchopts::establish_options(ca, connect_to);
    if (!parsed) return 1;
    EstablishOptions opts = std::move(*parsed);
    qentutil::asyncs::runtime::Runtime rt;
    qentutil::asyncs::tkoctxs::Context root;
    ClientOptions copts;
    copts.alpn_h1_only = h1;
    auto cli = Client::create(root, rt.executor(), make_establish(std::move(opts)), copts);

    const double cpu0 = cpu_seconds();
    const auto start = Clock::now();
    int rc = 0;
    if (count > 0) {
        auto r = rt.block_on(gets(cli, url, count));
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        if (!r) {
            std::fprintf(stderr, "failed: %s\n", r.error().msg.c_str());
            rc = 1;
        } else {
            auto& v = *r;
            std::sort(v.begin(), v.end());
            std::printf("requests=%d seconds=%.3f median_us=%.1f p99_us=%.1f cpu_s=%.3f\n", count, secs,
                        v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], cpu_seconds() - cpu0);
        }
    } else {
        auto r = rt.block_on(upload(cli, url, up));
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        if (!r) {
            std::fprintf(stderr, "failed: %s\n", r.error().msg.c_str());
            rc = 1;
        } else {
            std::printf("status=%u bytes=%llu seconds=%.3f MB/s=%.1f cpu_s=%.3f peak_rss_MiB=%.1f\n", *r,
                        static_cast<unsigned long long>(up), secs, secs > 0 ? up / secs / 1e6 : 0.0,
                        cpu_seconds() - cpu0, ru.ru_maxrss / 1024.0);
        }
    }
    root.cancel();
    rt.shutdown();
    return rc;
}
