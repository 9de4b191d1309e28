// Runs the download worker once for a ticket and reports its wall time, CPU
// seconds and peak memory.
//
//   bench_downworker TICKET.json DOWNPATH NAME [--ca PEMFILE] [--connect-to IP] [--threads N]
//
// TICKET.json is a download ticket (DowntaskTns). Plain HTTP needs the
// development switch in the environment. --connect-to sends every name lookup
// to the given address.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <spdlog/spdlog.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "vasklib/src/https.hpp"
#include "vasklib/src/https/httpcli/httpcli.hpp"
#include "vasklib/src/https/httpcli/newconn.hpp"
#include "vasklib/src/mgr/downit.hpp"

namespace asio = boost::asio;
namespace hc = vasklib::https::httpcli;
using qentutil::io::Result;

namespace {

int usage() {
    std::fprintf(stderr, "usage: bench_downworker TICKET.json DOWNPATH NAME [--ca PEMFILE] [--connect-to IP] [--threads N]\n");
    return 2;
}

// A file that cannot be opened gives an empty string here, not an error, so a wrong path shows up
// only when the caller parses the text.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
    // argc counts the program name too, so three positional arguments make 4; options are read
    // from index 4 on.
    if (argc < 4) return usage();
    const std::string ticket = argv[1], downpath = argv[2], name = argv[3];
    std::string ca, connect_to;
    std::size_t threads = 2;
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        // The i + 1 < argc test keeps ++i inside argv: an option given last without its value
        // matches no branch and ends in usage().
        if (a == "--ca" && i + 1 < argc)
            ca = argv[++i];
        else if (a == "--connect-to" && i + 1 < argc)
            connect_to = argv[++i];
        else if (a == "--threads" && i + 1 < argc)
            threads = std::stoul(argv[++i]);
        else
            return usage();
    }
    spdlog::set_level(spdlog::level::warn);
    // Parsed before the runtime exists, so a bad ticket can return at once with nothing to shut
    // down.
    auto tns = vasklib::entity::deserialize<vasklib::route::bean::DowntaskTns>(slurp(ticket));
    if (!tns) {
        std::fprintf(stderr, "ticket: %s\n", tns.error().msg.c_str());
        return 1;
    }

    hc::EstablishOptions opts;
    if (!ca.empty()) {
        auto roots = hc::TlsRoots::from_pem(slurp(ca));
        if (!roots) {
            std::fprintf(stderr, "CA file: %s\n", roots.error().msg.c_str());
            return 1;
        }
        opts.roots = *roots;
    }
    if (!connect_to.empty()) {
        // The text is parsed once, and the lambda keeps its own copy of the address because it
        // outlives this block.
        auto addr = asio::ip::make_address(connect_to);
        opts.resolver = [addr](std::string_view) -> Result<std::vector<asio::ip::address>> {
            return std::vector<asio::ip::address>{addr};
        };
    }
    qentutil::asyncs::runtime::RuntimeOptions ro;
    ro.worker_threads = threads;
    qentutil::asyncs::runtime::Runtime rt(ro);
    qentutil::asyncs::tkoctxs::Context root;
    auto cli = hc::Client::create(root, rt.executor(), hc::make_establish(std::move(opts)));
    // The first callback holds its own reference to the client, so cli.reset() alone would not
    // release it.
    vasklib::https::install_services(
        vasklib::https::Services{[cli] { return cli; }, [] { return Result<std::string>(std::string("bench")); }});

    auto it = vasklib::mgr::downit::DownloadTaskIt::create(std::nullopt, *tns, {name, downpath});
    it.status.set_status(1);
    vasklib::mgr::downit::DownEnv env;
    vasklib::mgr::downit::DownloadTask w(qentutil::Context::background(), it, env);

    // The clock starts after the setup, so seconds covers run() alone, while the CPU figure below
    // counts from process start.
    const auto start = std::chrono::steady_clock::now();
    auto r = rt.block_on(w.run());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Teardown comes before r is checked, so a failed run also stops the runtime. The empty
    // Services replaces the callbacks before the client is dropped and its executor's runtime
    // stops.
    vasklib::https::install_services(vasklib::https::Services{});
    root.cancel();
    cli.reset();
    rt.shutdown();

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    if (!r) {
        std::fprintf(stderr, "failed: %s\n", r.error().msg.c_str());
        return 1;
    }
    // Each time is split into seconds and microseconds: user 1 s + 250000 us and system 0 s +
    // 500000 us give 1.75.
    const double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    // MB is decimal but MiB is binary: 50000000 bytes in 2 s print as 25.0 MB/s, and ru_maxrss, in
    // KiB on Linux, turns 20480 into 20.0.
    std::printf("bytes=%llu seconds=%.3f MB/s=%.1f cpu=%.2f peak_rss_MiB=%.1f\n",
                static_cast<unsigned long long>(it.status.size()), secs, secs > 0 ? it.status.size() / secs / 1e6 : 0.0,
                cpu, ru.ru_maxrss / 1024.0);
    return 0;
}
