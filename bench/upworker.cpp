// Runs the upload worker once for an upload request and reports its wall
// time, the time of a SHA-1 pass over the same file, CPU seconds and peak
// memory.
//
//   bench_upworker REQUEST.json [--ca PEMFILE] [--connect-to IP] [--threads N]
//
// REQUEST.json is a signed upload request (UpcheckReqInfo) whose path is the
// local file. Plain HTTP needs the development switch in the environment.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <spdlog/spdlog.h>

#include "bench/benchopts.hpp"
#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "vasklib/src/https.hpp"
#include "vasklib/src/https/httpcli/httpcli.hpp"
#include "vasklib/src/mgr/uploadtask.hpp"
#include "vasklib/src/utils/files.hpp"

namespace hc = vasklib::https::httpcli;
using qentutil::io::Result;

namespace {

int usage() {
    std::fprintf(stderr, "usage: bench_upworker REQUEST.json [--ca PEMFILE] [--connect-to IP] [--threads N]\n");
    return 2;
}

std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

double cpu_now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string req = argv[1];
    std::string ca, connect_to;
    std::size_t threads = 2;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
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
    auto info = vasklib::entity::deserialize<vasklib::route::bean::UpcheckReqInfo>(slurp(req));
    if (!info) {
        std::fprintf(stderr, "request: %s\n", info.error().msg.c_str());
        return 1;
    }
    auto opts = benchopts::establish_options(ca, connect_to);
    if (!opts) return 1;

    qentutil::asyncs::runtime::RuntimeOptions ro;
    ro.worker_threads = threads;
    qentutil::asyncs::runtime::Runtime rt(ro);
    qentutil::asyncs::tkoctxs::Context root;
    auto cli = hc::Client::create(root, rt.executor(), hc::make_establish(std::move(*opts)));
    vasklib::https::install_services(
        vasklib::https::Services{[cli] { return cli; }, [] { return Result<std::string>(std::string("bench")); }});

    // The worker's own first step, timed alone, so the rest can be told apart.
    const auto h0 = std::chrono::steady_clock::now();
    auto sha = rt.block_on(vasklib::utils::get_file_sha1_async(qentutil::Context::background(), info->path));
    const double sha_secs = since(h0);
    if (!sha) {
        std::fprintf(stderr, "sha1: %s\n", sha.error().msg.c_str());
        return 1;
    }

    auto it = vasklib::mgr::uploadit::UploadTaskIt::create(*info);
    it.status.set_status(1);
    vasklib::mgr::uploadit::UploadTask w(qentutil::Context::background(), it, {});

    const double cpu0 = cpu_now();
    const auto start = std::chrono::steady_clock::now();
    auto r = rt.block_on(w.run());
    const double secs = since(start);
    const double cpu = cpu_now() - cpu0;
    vasklib::https::install_services(vasklib::https::Services{});
    root.cancel();
    cli.reset();
    rt.shutdown();

    if (!r) {
        std::fprintf(stderr, "failed: %s\n", r.error().msg.c_str());
        return 1;
    }
    std::printf("bytes=%llu seconds=%.3f sha1_seconds=%.3f after_sha1=%.3f cpu=%.2f peak_rss_MiB=%.1f\n",
                static_cast<unsigned long long>(it.status.size()), secs, sha_secs, secs - sha_secs, cpu,
                benchopts::peak_rss_mib());
    return 0;
}
