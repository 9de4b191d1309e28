// Serving the page's files through the router (the path vaskc_route_catch
// takes) from the built-in pack in memory and from the same pack as a
// downloaded pack file. The modes take turns within every round; each figure
// is the median over the rounds of the mean time of one request.
//
//   bench_webui_serve [rounds] [requests per round]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "buildcfg.hpp"
#include "qentutil/src/asyncs/runtime.hpp"
#include "tests/fakehost/fakehost.hpp"
#include "vasklib/src/cpacks/clang_services.hpp"
#include "vasklib/src/mgr/webstore.hpp"
#include "vasklib/src/route.hpp"
#include "vaskc.h"

namespace fs = std::filesystem;
namespace ws = vasklib::mgr::webstore;
namespace rt = qentutil::asyncs::runtime;

namespace {

// RUSAGE_SELF covers every thread of the process, so work done on the runtime's two worker threads
// counts along with the calling thread's. User and system time are added together.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Takes its own copy because sorting reorders the values. An even count yields the upper of the
// two middle values: 4 values give index 2, the third smallest. The default 15 rounds give index
// 7, the exact middle.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Mode {
    const char* name;
    vasklib::route::RouterEnv env;
};

// One request; false when it was not answered 200 with a body.
bool get(const vasklib::route::RouterEnv& env, const std::string& url) {
    fakehost::Request req;
    RouteCatchOut out{};
    auto rc = vasklib::cpacks::clang::route_catch(env, fakehost::host().main_web(), &req, "GET", url.c_str(), &out);
    // The verdict is taken before the loop below frees the body. That loop runs for failed
    // requests as well, and the zeroed struct lets it skip boxes the router did not set.
    bool ok = rc == 1 && out.status == 200 && out.body != nullptr;
    for (auto* b : {out.reason, out.headers, out.body}) {
        if (b != nullptr) vaskc_free_bytebox(b);
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const int per = argc > 2 ? std::atoi(argv[2]) : 40;
    fakehost::host().reset();
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});

    const fs::path base = fs::temp_directory_path() / ("webui-bench-" + std::to_string(::getpid()));
    fs::create_directories(base / "mem");
    fs::create_directories(base / "disk" / "mgr");
    {
        // The temporary stream is destroyed at the end of the write statement, which closes the
        // file before the disk store looks for it. The mem directory gets no such file, and that
        // is the one difference between the two set-ups.
        auto pack = ws::builtin_pack();
        std::ofstream(base / "disk" / "mgr" / ws::pack_file_name(), std::ios::binary)
            .write(reinterpret_cast<const char*>(pack.data()), static_cast<std::streamsize>(pack.size()));
    }
    ws::WebStore mem(ws::app_env(base / "mem", qentutil::Context::background()));
    ws::WebStore disk(ws::app_env(base / "disk", qentutil::Context::background()));
    runtime.block_on(mem.init_webui_files());
    runtime.block_on(disk.init_webui_files());
    // Without this check both stores could end up serving from the same source, and the ratio
    // printed at the end would mean nothing.
    if (!disk.disk_pack_open() || mem.disk_pack_open()) {
        std::fprintf(stderr, "bench: the packs did not open as expected\n");
        return 1;
    }
    auto routes = std::make_shared<const vasklib::route::RouteMap>();
    // The memory pack must stay first: the ratio column divides entry 1 by entry 0.
    std::vector<Mode> modes = {
        {"memory pack", {routes, qentutil::Context::background(), &runtime, &mem}},
        {"disk pack", {routes, qentutil::Context::background(), &runtime, &disk}},
    };
    const std::string host = std::string("http://") + buildcfg::LOCAL_UI_HOST;
    const std::vector<std::string> files = {"/index.html", "/js/main.js", "/js/controller.js", "/"};

    // results[mode][file]: per-round mean milliseconds; cpu[mode]: CPU ms per request.
    std::vector<std::vector<std::vector<double>>> wall(modes.size(), std::vector<std::vector<double>>(files.size()));
    std::vector<std::vector<double>> cpu(modes.size());
    // Keeps the one-time costs of a first request out of round one. The result is dropped because
    // the timed loop checks the same URL again.
    for (auto& m : modes) (void)get(m.env, host + "/index.html");  // warm-up
    for (int r = 0; r < rounds; ++r) {
        // Both modes run inside each round, so a slow drift in machine speed touches both instead
        // of favouring one.
        for (std::size_t mi = 0; mi < modes.size(); ++mi) {
            const double c0 = cpu_seconds();
            for (std::size_t fi = 0; fi < files.size(); ++fi) {
                const auto t0 = std::chrono::steady_clock::now();
                for (int i = 0; i < per; ++i) {
                    if (!get(modes[mi].env, host + files[fi])) {
                        std::fprintf(stderr, "bench: %s %s failed\n", modes[mi].name, files[fi].c_str());
                        return 1;
                    }
                }
                const auto t1 = std::chrono::steady_clock::now();
                wall[mi][fi].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() / per);
            }
            // Divides by the requests of all files together: with the defaults that is 40 x 4 =
            // 160, so 0.08 s of CPU time gives 80 / 160 = 0.5 ms.
            cpu[mi].push_back((cpu_seconds() - c0) * 1000.0 / (per * double(files.size())));
        }
    }
    std::printf("web UI files through the router: %d rounds x %d requests, medians of the round means\n", rounds, per);
    std::printf("%-12s", "file");
    for (auto& m : modes) std::printf("  %14s", m.name);
    std::printf("  %10s\n", "disk/mem");
    for (std::size_t fi = 0; fi < files.size(); ++fi) {
        std::printf("%-18s", files[fi].c_str());
        std::vector<double> med;
        for (std::size_t mi = 0; mi < modes.size(); ++mi) {
            med.push_back(median(wall[mi][fi]));
            std::printf("  %11.3f ms", med.back());
        }
        // Above 1 the pack file is the slower one: medians of 0.060 ms on disk and 0.040 ms in
        // memory print 1.50.
        std::printf("  %10.2f\n", med[1] / med[0]);
    }
    std::printf("%-18s", "CPU per request");
    for (std::size_t mi = 0; mi < modes.size(); ++mi) std::printf("  %11.3f ms", median(cpu[mi]));
    std::printf("\n");
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
