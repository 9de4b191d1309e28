// The updater against the stand-in of the cloud service: a client over plain
// HTTP (development switch) on a loopback resolver, an Upgrader over a fresh
// data folder whose dialog, shell and pack reload calls are recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qentutil/src/asyncs/runtime.hpp"
#include "tests/support/envguard.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/zipfix.hpp"
#include "vasklib/src/https.hpp"
#include "vasklib/src/https/httpcli/httpcli.hpp"
#include "vasklib/src/https/httpcli/newconn.hpp"
#include "vasklib/src/mgr/upgrader.hpp"
#include "vasklib/src/utils/files.hpp"

namespace upgradetest {

namespace fs = std::filesystem;
namespace ts = vask::testsupport;
namespace up = vasklib::mgr::upgrader;
namespace hc = vasklib::https::httpcli;
using namespace std::chrono_literals;

// Gives each test its own Upgrader against a local HTTP service and records what that Upgrader
// asks of its host. SetUp starts the service, builds the client and installs it for the whole
// process, so make() belongs after it. Package bytes go through put_package into the served
// folder, and the SHA-1 it returns is the one a descriptor must carry. The host callbacks write
// into one shared HostCalls under its mutex, and a test waits there for the effect it expects.
inline std::string sha1_of(std::string_view s) {
    vasklib::utils::Sha1 h;
    h.update(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    return h.finish_hex();
}

// Creates missing parent folders first, since an ofstream does not, and truncates, so a shorter
// second write under the same name leaves no tail of the old content.
inline void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string zip_text(const std::vector<testsupport::ZipEntry>& entries,
                            const std::optional<std::string>& pw = std::nullopt) {
    auto v = testsupport::make_zip(entries, testsupport::ZipMethod::Deflate, pw);
    return std::string(v.begin(), v.end());
}

// What the Upgrader asked of the host.
struct HostCalls {
    struct Shell {
        std::string verb, file;
        // Empty when the Upgrader passed a null pointer, which keeps "no parameters" apart from an
        // empty text.
        std::optional<std::string> params;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> dialogs;
    std::vector<Shell> shells;
    int reloads = 0;
    // Handed back by exec_shell, which reads it under mu; a test sets another value to play a
    // different shell outcome.
    std::int32_t shell_rc = 0;

    // The predicate runs with mu held, so it can read the lists directly but must not lock mu
    // again. The result is the predicate's last value: false means the limit passed with the
    // condition still unmet.
    bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, pred);
    }
};

class UpgradeFixture : public ::testing::Test {
protected:
    static constexpr const char* kPw = "test-pack-password";

    void SetUp() override {
        work_ = std::make_unique<ts::TempDir>();
        data_ = work_->path() / "data";
        fs::create_directories(data_);
        standin_ = std::make_unique<ts::Standin>(work_->path() / "root", work_->path());
        fs::create_directories(standin_->packages());
        hc::EstablishOptions o;
        o.resolver = ts::loopback;
        cli_ = hc::Client::create(root_, rt_.executor(), hc::make_establish(std::move(o)));
        // The installed lambda holds its own reference to the client, so it captures this copy and
        // not the fixture.
        auto cli = cli_;
        vasklib::https::install_services(vasklib::https::Services{
            [cli] { return cli; }, [] { return qentutil::io::Result<std::string>(std::string("tok")); }});
        // The address is known only once the service exists, which is why this guard is an
        // optional filled here while dev_ and hosts_ are set at construction.
        base_.emplace(vasklib::https::MGRS_HTTP_BASE_ENV, standin_->base().c_str());
        builtin_ = testsupport::make_zip({{"dist/index.html", "<html>builtin</html>"}},
                                         testsupport::ZipMethod::Deflate, std::string(kPw));
    }
    // Replacing the services first drops the client reference held by the installed lambda; the
    // contexts are then stopped while the fixture's own reference still keeps the client alive.
    void TearDown() override {
        vasklib::https::install_services(vasklib::https::Services{});
        mgr_ctx_.stop();
        root_.cancel();
        cli_.reset();
    }

    static up::UpgraderTuning fast() {
        up::UpgraderTuning t;
        t.check_period = std::chrono::seconds(0);
        t.unzip.settle = 1ms;
        return t;
    }

    up::Upgrader make(up::UpgraderTuning t = fast()) {
        up::UpgraderEnv env;
        env.datapath = data_;
        env.local_ui_base = "http://ui.test";
        env.exe_path = [p = work_->path() / "bin" / "tovaro"] { return p; };
        // Callbacks hold the record by shared pointer, so one that runs late still writes to live
        // memory.
        auto calls = calls_;
        env.open_wnd = [calls](const qentutil::Context&, const OpenWndParam& p) -> qentutil::io::Result<void> {
            std::lock_guard lk(calls->mu);
            // The address comes with a length, so it is copied by length without relying on a
            // closing zero.
            calls->dialogs.emplace_back(reinterpret_cast<const char*>(p.uri), p.uri_len);
            calls->cv.notify_all();
            return {};
        };
        env.exec_shell = [calls](const char* verb, const char* file, const char* params, const char*) {
            std::lock_guard lk(calls->mu);
            calls->shells.push_back({verb, file, params ? std::optional<std::string>(params) : std::nullopt});
            calls->cv.notify_all();
            return calls->shell_rc;
        };
        vasklib::mgr::webstore::WebStoreEnv ws;
        ws.datapath = data_;
        ws.ctx = mgr_ctx_;
        // A view, not a copy: builtin_ must stay unchanged while an Upgrader made here can still
        // read it.
        ws.builtin = std::span<const std::uint8_t>(builtin_);
        ws.password = kPw;
        // A coroutine lambda reaches its capture through the lambda object, so the stored callable
        // must outlive the awaitable it returned.
        ws.post_reload = [calls]() -> boost::asio::awaitable<qentutil::io::Result<void>> {
            std::lock_guard lk(calls->mu);
            ++calls->reloads;
            calls->cv.notify_all();
            co_return qentutil::io::Result<void>{};
        };
        env.webstore = ws;
        return up::Upgrader(mgr_ctx_, env, t);
    }

    // A file served by the stand-in at /pkg/{name}; its SHA-1.
    std::string put_package(const std::string& name, std::string_view content) {
        write_file(standin_->packages() / name, content);
        return sha1_of(content);
    }

    template <class T>
    auto run(boost::asio::awaitable<T> aw) {
        return rt_.block_on(std::move(aw));
    }
    // Waits (with a deadline) until no updater download runs.
    bool wait_idle(const up::Upgrader& u, std::chrono::seconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Asks again every 20 ms; a download still running at the limit gives false.
            if (!run(u.is_downloading())) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    testsupport::EnvGuard dev_{vasklib::https::ALLOW_HTTP_ENV, "1"};
    testsupport::EnvGuard hosts_{vasklib::https::REDIRECT_HOSTS_ENV, nullptr};
    std::optional<testsupport::EnvGuard> base_;
    // Declared before cli_, hence destroyed after it: the client is built on this runtime's
    // executor.
    qentutil::asyncs::runtime::Runtime rt_{qentutil::asyncs::runtime::RuntimeOptions{2, 8}};
    vasklib::https::Context root_;
    qentutil::Context mgr_ctx_ = qentutil::Context::background();
    // Declared before standin_, so the folder outlives the service working in it.
    std::unique_ptr<ts::TempDir> work_;
    fs::path data_;
    std::unique_ptr<ts::Standin> standin_;
    std::shared_ptr<hc::Client> cli_;
    std::vector<std::uint8_t> builtin_;
    std::shared_ptr<HostCalls> calls_ = std::make_shared<HostCalls>();
};

}  // namespace upgradetest
