// Downloads tickets through the transfer manager (task files, the download
// pool, the download worker with its final SHA-1 and rename) and reports the
// wall time from the first push to the last finished task, the process' CPU
// seconds and its peak memory.
//
//   bench_downmgr DOWNPATH TICKET.json [TICKET.json ...] [--ca PEMFILE] [--connect-to IP] [--threads N]
//
// Each ticket (a DowntaskTns) is saved in DOWNPATH under the name of its
// ticket file without ".json". The task files go to a fresh folder that is
// removed at the end. Plain HTTP needs the development switch in the
// environment. Only the manager's start-up gates are shortened: every period
// of the pool and the worker keeps its product value.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/benchopts.hpp"
#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "vasklib/src/https.hpp"
#include "vasklib/src/https/httpcli/httpcli.hpp"
#include "vasklib/src/mgr.hpp"
#include "vasklib/src/utils/boxptr.hpp"

namespace fs = std::filesystem;
namespace hc = vasklib::https::httpcli;
using qentutil::io::Result;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: bench_downmgr DOWNPATH TICKET.json [TICKET.json ...] [--ca PEMFILE] [--connect-to IP] "
                 "[--threads N]\n");
    return 2;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const fs::path downpath = argv[1];
    std::vector<fs::path> tickets;
    std::string ca, connect_to;
    std::size_t threads = 0;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--ca" && i + 1 < argc)
            ca = argv[++i];
        else if (a == "--connect-to" && i + 1 < argc)
            connect_to = argv[++i];
        else if (a == "--threads" && i + 1 < argc)
            threads = std::stoul(argv[++i]);
        else if (a.starts_with("--"))
            return usage();
        else
            tickets.emplace_back(a);
    }
    if (tickets.empty()) return usage();
    spdlog::set_level(spdlog::level::warn);

    std::vector<vasklib::mgr::downs::DownloadTaskIt> items;
    for (const auto& t : tickets) {
        auto tns = vasklib::entity::deserialize<vasklib::route::bean::DowntaskTns>(slurp(t));
        if (!tns) {
            std::fprintf(stderr, "ticket %s: %s\n", t.c_str(), tns.error().msg.c_str());
            return 1;
        }
        items.push_back(vasklib::mgr::downs::DownloadTaskIt::create(std::nullopt, *tns,
                                                                    {t.stem().string(), downpath.string()}));
    }
    auto opts = benchopts::establish_options(ca, connect_to);
    if (!opts) return 1;

    qentutil::asyncs::runtime::RuntimeOptions ro;
    ro.worker_threads = threads;
    auto rt = std::make_shared<qentutil::asyncs::runtime::Runtime>(ro);
    qentutil::asyncs::tkoctxs::Context root;
    auto cli = hc::Client::create(root, rt->executor(), hc::make_establish(std::move(*opts)));
    vasklib::https::install_services(
        vasklib::https::Services{[cli] { return cli; }, [] { return Result<std::string>(std::string("bench")); }});

    std::string tmpl = (fs::temp_directory_path() / "downmgr-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const fs::path data = tmpl;

    vasklib::mgr::ManagerEnv env;
    env.runtime = rt;
    env.datapath = data.string();
    env.downlen = [] { return 0; };
    env.post = [](std::uint64_t, bytebox box) -> boost::asio::awaitable<Result<void>> {
        vasklib::utils::boxptr_free(box);
        co_return qentutil::io::ok();
    };
    env.upgrade.init_webui_files = []() -> boost::asio::awaitable<void> { co_return; };
    env.upgrade.check_app_version = []() -> boost::asio::awaitable<void> { co_return; };
    env.upgrade.is_downloading = []() -> boost::asio::awaitable<bool> { co_return false; };
    env.upgrader.datapath = data;
    env.tuning.startup_pause = std::chrono::milliseconds(0);
    env.tuning.transfer_gate = std::chrono::milliseconds(0);
    const auto app_ctx = qentutil::Context::background();
    vasklib::mgr::Manager mgr(app_ctx, env);

    const auto start = std::chrono::steady_clock::now();
    for (const auto& it : items) {
        auto r = rt->block_on(mgr.downer().push(it));
        if (!r) {
            std::fprintf(stderr, "push: %s\n", r.error().msg.c_str());
            return 1;
        }
    }
    mgr.start();
    std::string failure;
    for (;;) {
        std::size_t finished = 0;
        for (const auto& it : items) {
            const auto code = it.status.status();
            if (code == vasklib::mgr::pool::kFinished) ++finished;
            if (code == 6 || code == 7) failure = it.status.result().value_or("failed");
        }
        if (finished == items.size() || !failure.empty()) break;
        // A page asks about once a second; waking every few milliseconds
        // would add the bench's own wake-ups to the client's CPU.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t bytes = 0;
    for (const auto& it : items) bytes += it.status.size();
    mgr.stop_and_wait();
    vasklib::https::install_services(vasklib::https::Services{});
    root.cancel();
    cli.reset();
    rt->shutdown();
    std::error_code ec;
    fs::remove_all(data, ec);

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    if (!failure.empty()) {
        std::fprintf(stderr, "failed: %s\n", failure.c_str());
        return 1;
    }
    const double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    std::printf("tasks=%zu bytes=%llu seconds=%.3f MB/s=%.1f cpu=%.2f peak_rss_MiB=%.1f\n", items.size(),
                static_cast<unsigned long long>(bytes), secs, secs > 0 ? bytes / secs / 1e6 : 0.0, cpu,
                benchopts::peak_rss_mib());
    return 0;
}
