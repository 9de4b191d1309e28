// The download pool's two costs that grow with the number of tasks: the list
// that the page asks for (the UI thread waits for it) and the load of the task
// files at start-up.
//
//   bench_taskpool [--list N] [--load N]... [--rounds R]
//
// Defaults: the list of 1,000 tasks and the loads of 1,000 and 10,000 files.
// Half the listed tasks are finished with their file present, so the list
// checks files as it does for a user who keeps finished downloads. Each figure
// is the median of R rounds: wall time on the calling thread and the process's
// CPU seconds.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/context.hpp"
#include "vasklib/src/mgr/downs.hpp"

namespace fs = std::filesystem;
namespace downs = vasklib::mgr::downs;
namespace rt = qentutil::asyncs::runtime;

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

struct Figure {
    double wall_ms;
    double cpu_ms;
};

template <class F>
Figure median_of(int rounds, F f) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < rounds; ++i) {
        const double c0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        f();
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        cpu.push_back((cpu_seconds() - c0) * 1000.0);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

downs::Downloader make_pool(const std::shared_ptr<rt::Runtime>& runtime, const qentutil::Context& ctx,
                            const fs::path& data) {
    vasklib::mgr::pool::PoolEnv<downs::DownloadTaskIt> env;
    env.runtime = runtime;
    env.datapath = data.string();
    return downs::Downloader(ctx, downs::complete_env(std::move(env)));
}

// A pool with n tasks and their files; every other one finished, its file present.
downs::Downloader fill(const std::shared_ptr<rt::Runtime>& runtime, const qentutil::Context& ctx,
                       const fs::path& data, const fs::path& dl, int n) {
    auto pool = make_pool(runtime, ctx, data);
    for (int i = 0; i < n; ++i) {
        vasklib::route::bean::DowntaskTns tns;
        tns.tid = "t" + std::to_string(i);
        tns.tms = "1700000000";
        tns.sign = "sign" + std::to_string(i);
        tns.flname = tns.tid + ".bin";
        tns.flext = "bin";
        tns.flsz = 1000;
        vasklib::route::bean::DowntaskLoc loc{tns.tid + ".bin", dl.string()};
        auto it = downs::DownloadTaskIt::create(std::string("u1"), std::move(tns), std::move(loc));
        auto r = runtime->block_on(pool.push(it));
        if (!r) {
            std::fprintf(stderr, "push failed: %s\n", r.error().msg.c_str());
            std::exit(1);
        }
        if (i % 2 == 0) {
            it.status.set_status(vasklib::mgr::pool::kFinished);
            std::ofstream(downs::target_path(it)) << "x";
        }
    }
    return pool;
}

}  // namespace

int main(int argc, char** argv) {
    int list_n = 1000;
    std::vector<int> load_ns;
    int rounds = 9;
    for (int i = 1; i < argc; ++i) {
        auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (!std::strcmp(argv[i], "--list")) list_n = next();
        else if (!std::strcmp(argv[i], "--load")) load_ns.push_back(next());
        else if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, next());
        else {
            std::fprintf(stderr, "usage: bench_taskpool [--list N] [--load N]... [--rounds R]\n");
            return 2;
        }
    }
    if (load_ns.empty()) load_ns = {1000, 10000};
    spdlog::set_level(spdlog::level::warn);

    auto runtime = std::make_shared<rt::Runtime>();
    auto ctx = qentutil::Context::background();
    const fs::path base = fs::temp_directory_path() / ("bench-taskpool-" + std::to_string(::getpid()));

    if (list_n > 0) {
        fs::remove_all(base);
        fs::create_directories(base / "dl");
        auto pool = fill(runtime, ctx, base / "data", base / "dl", list_n);
        std::size_t rows = 0;
        auto f = median_of(rounds, [&] { rows = runtime->block_on(pool.task_infos(std::string("u1"))).size(); });
        std::printf("list  tasks=%d rows=%zu  wall %.3f ms  cpu %.3f ms  (median of %d)\n", list_n, rows, f.wall_ms,
                    f.cpu_ms, rounds);
    }
    for (int n : load_ns) {
        fs::remove_all(base);
        fs::create_directories(base / "dl");
        (void)fill(runtime, ctx, base / "data", base / "dl", n);
        std::optional<downs::Downloader> last;
        auto f = median_of(std::max(1, rounds / 2), [&] {
            last.emplace(make_pool(runtime, ctx, base / "data"));
            auto r = runtime->block_on(last->start());
            if (!r) std::fprintf(stderr, "load failed: %s\n", r.error().msg.c_str());
        });
        auto all = [](const downs::DownloadTaskIt&) { return true; };
        const std::size_t loaded = runtime->block_on(last->newest_first(all)).size();
        std::printf("load  files=%d loaded=%zu  wall %.3f ms  cpu %.3f ms  (median of %d)\n", n, loaded, f.wall_ms,
                    f.cpu_ms, std::max(1, rounds / 2));
    }
    fs::remove_all(base);
    runtime->shutdown();
    return 0;
}
