// Downloads against the cloud stand-in: the HTTP client the workers use
// (loopback only, plain HTTP through the development switch), tickets as task
// items, short worker periods, and reading files back.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qentutil/src/asyncs/runtime.hpp"
#include "tests/support/envguard.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/standin.hpp"
#include "vasklib/src/https.hpp"
#include "vasklib/src/https/httpcli/httpcli.hpp"
#include "vasklib/src/https/httpcli/newconn.hpp"
#include "vasklib/src/mgr/downit.hpp"
#include "vasklib/src/mgr/downs.hpp"

namespace downfix {

namespace ts = vask::testsupport;

// The process-wide HTTP client for the workers, from construction to destruction.
class CloudClient {
public:
    // roots: the CA of a TLS front, else the built-in roots.
    explicit CloudClient(qentutil::asyncs::runtime::Runtime& rt,
                         std::optional<vasklib::https::httpcli::TlsRoots> roots = std::nullopt) {
        vasklib::https::httpcli::EstablishOptions o;
        o.resolver = ts::loopback;
        if (roots) o.roots = std::move(*roots);
        cli_ = vasklib::https::httpcli::Client::create(root_, rt.executor(),
                                                       vasklib::https::httpcli::make_establish(std::move(o)));
        auto cli = cli_;
        vasklib::https::install_services(vasklib::https::Services{
            [cli] { return cli; }, [] { return qentutil::io::Result<std::string>(std::string("t")); }});
    }
    ~CloudClient() {
        vasklib::https::install_services(vasklib::https::Services{});
        root_.cancel();
        cli_.reset();
    }
    CloudClient(const CloudClient&) = delete;
    CloudClient& operator=(const CloudClient&) = delete;

private:
    testsupport::EnvGuard dev_{vasklib::https::ALLOW_HTTP_ENV, "1"};
    vasklib::https::Context root_;
    std::shared_ptr<vasklib::https::httpcli::Client> cli_;
};

inline std::string slurp(const ts::fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A task for the stand-in's file `rel`, saved as `name` in downpath.
inline vasklib::mgr::downs::DownloadTaskIt task(const nlohmann::json& ticket, const std::string& name,
                                                const ts::fs::path& downpath) {
    auto tns = vasklib::entity::deserialize<vasklib::route::bean::DowntaskTns>(ticket.dump());
    if (!tns) throw std::runtime_error("ticket: " + tns.error().msg);
    return vasklib::mgr::downs::DownloadTaskIt::create(std::nullopt, *tns, {name, downpath.string()});
}

// Worker periods short enough for tests.
inline void quick_tuning(vasklib::mgr::downit::DownloadTuning& t) {
    using namespace std::chrono_literals;
    t.chunk_idle = 600ms;
    t.slice = 100ms;
    t.reconnect_wait = 100ms;
    t.max_attempts = 4;
    t.verify_pause = 5ms;
    t.speed_period = 50ms;
}

// A download worker's test bed: the stand-in, a download folder, its file
// "f.bin" of a pattern, the HTTP client and the worker's environment with
// short periods.
class WorkerBed : public ::testing::Test {
protected:
    // roots: the CA of a TLS front in front of the stand-in.
    void prepare(std::size_t size, std::optional<vasklib::https::httpcli::TlsRoots> roots = std::nullopt) {
        client_.emplace(rt_, std::move(roots));
        ts::write_pattern_file(cloud_.files() / "f.bin", size);
        content_ = slurp(cloud_.files() / "f.bin");
        ts::fs::create_directories(dl_);
        env_.datapath = work_.path() / "data";
        quick_tuning(env_.tuning);
    }
    void TearDown() override { client_.reset(); }

    // A running task for "f.bin" through base, saved as name.
    vasklib::mgr::downs::DownloadTaskIt item_at(const std::string& base, const std::string& name) {
        auto it = task(cloud_.ticket("f.bin", base), name, dl_);
        it.status.set_status(1);
        return it;
    }

    ts::TempDir work_;
    ts::Standin cloud_{work_.path() / "root", work_.path()};
    ts::fs::path dl_ = work_.path() / "dl";
    std::string content_;
    qentutil::asyncs::runtime::Runtime rt_{qentutil::asyncs::runtime::RuntimeOptions{3, 8}};
    std::optional<CloudClient> client_;
    qentutil::Context pool_ctx_ = qentutil::Context::background();
    vasklib::mgr::downit::DownEnv env_;
};

// The offset asked for by a logged download request.
inline std::uint64_t logged_offset(const nlohmann::json& entry) {
    const std::string t = entry["target"];
    return std::stoull(t.substr(t.find("offset=") + 7));
}

}  // namespace downfix
