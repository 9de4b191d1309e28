// The task routes through vaskc_route_catch on the fake host's UI thread:
// the whole route table over a real manager (scripted workers), a real store
// and a fresh data folder.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "tests/mgr/mgr_fixture.hpp"
#include "vasklib/src/app/db.hpp"
#include "vasklib/src/entity.hpp"
#include "vasklib/src/route.hpp"
#include "vasklib/src/route/table.hpp"
#include "vasklib/src/utils/userinfo.hpp"

namespace taskroutes {

inline const std::string SVC = "服务错误:";

// The json() helper throws on a body that is not JSON, and the error answers are plain text, so
// check status before calling it.
struct Out {
    std::int8_t rc = 0;
    std::int32_t status = 0;
    std::string headers, body;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// Copies the bytes by length, so a NUL inside the text survives, and does so before freeing the
// box they are read from. The box is gone afterwards: take each one once. A null box gives an
// empty string.
inline std::string take(bytebox b) {
    if (b == nullptr) return {};
    VaskBytes v{};
    vaskc_get_bytebox(b, &v);
    std::string s(reinterpret_cast<const char*>(v.ptr), v.len);
    vaskc_free_bytebox(b);
    return s;
}

// Requests enter through send(), run on the fake host's UI thread and reach the handlers with the
// environment that SetUp installs. The handlers and the test share db_, so both go through mu_.
class TaskRoutesTest : public mgrtest::ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        // As the application does at start: otherwise the UI thread's first
        // signature initialises OpenSSL and leaves that thread's error state.
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        build();
        std::filesystem::create_directories(base / "kv");
        auto db = vasklib::app::db::KvDB::open((base / "kv").string());
        ASSERT_TRUE(db) << db.error().msg;
        db_.emplace(std::move(*db));
        namespace vr = vasklib::route;
        vr::RouteMap m;
        for (const auto& row : vr::table::route_rows()) m.emplace(std::string(row.key), row.handler);
        auto map = std::make_shared<const vr::RouteMap>(std::move(m));
        auto services = std::make_shared<const vr::RouteServices>(vr::RouteServices{
            .store = store(),
            .devtoken = {},
            .appinfo = {},
            .runtime = rt.get(),
            .manager = &*mgr,
        });
        // The callback shares ownership of the table and the services, but the runtime and manager
        // inside are plain pointers and the store closure holds this. The fixture therefore has to
        // outlive the installed environment.
        vr::install_app_env([map, services, r = rt.get()] {
            return vr::RouterEnv{map, qentutil::Context::background(), r, nullptr, services};
        });
    }
    // The environment goes first, because its store closure reaches into db_; the store is then
    // closed before the base fixture tears down the rest.
    void TearDown() override {
        vasklib::route::install_app_env({});
        db_.reset();
        ManagerTest::TearDown();
    }

    // The flag is read at each access, so a test can set store_down_ after SetUp and the next
    // access fails. The returned guard keeps mu_ locked while it lives.
    vasklib::app::db::StoreAccess store() {
        return [this]() -> qentutil::io::Result<vasklib::app::db::KvDBMutexGuard> {
            if (store_down_) return qentutil::io::IoError::other("store closed");
            return vasklib::app::db::KvDBMutexGuard(std::unique_lock(mu_), *db_);
        };
    }
    std::optional<std::string> stored(std::string_view key) {
        std::lock_guard lk(mu_);
        return db_->gets(key);
    }
    // Stores a correctly signed sign-in of the user.
    void sign_in(const std::string& uid) {
        vasklib::entity::LoginTokenInfo r{"tok", uid, "17000000000", ""};
        // The signature is computed from the record, so the other fields must be filled in before
        // this line.
        r.sign = vasklib::utils::userinfo_sign(r);
        std::lock_guard lk(mu_);
        ASSERT_TRUE(db_->puts("cloud-token", vasklib::entity::serialize(r)));
    }

    // A body of nullopt means no body, which differs from an empty string. Don't call this while
    // holding mu_: a handler that opens the store would wait for it on the UI thread.
    Out send(const char* method, const std::string& path, std::optional<std::string> body = std::nullopt) {
        fakehost::Request req;
        req.body = std::move(body);
        const std::string url = "http://" + std::string(vasklib::route::local_ui_host()) + path;
        RouteCatchOut out{};
        Out o;
        fh().ui_run([&] { o.rc = vaskc_route_catch(fh().main_web(), &req, method, url.c_str(), &out); });
        o.status = out.status;
        // The reason is not kept, but its box still has to be freed.
        take(out.reason);
        o.headers = take(out.headers);
        o.body = take(out.body);
        return o;
    }
    // For JSON values. To send raw text, pass a std::optional<std::string>: as a json value it
    // would be dumped as a quoted string.
    Out send(const char* method, const std::string& path, const nlohmann::json& body) {
        return send(method, path, std::optional<std::string>(body.dump()));
    }

    // The page notices ({"path":...}, code 100) the main web window received.
    std::vector<std::string> notices() {
        // Lets messages still queued for the UI thread arrive before they are counted.
        fh().ui_flush();
        std::vector<std::string> out;
        for (const auto& d : fh().delivered(QENT_WM_SEND_WEB2MSG))
            if (d.wparam == QENT_WEB2MSG_TASK_ADDED) out.push_back(d.box_text.value_or("<null>"));
        return out;
    }

    std::mutex mu_;
    std::optional<vasklib::app::db::KvDB> db_;
    bool store_down_ = false;
};

}  // namespace taskroutes
