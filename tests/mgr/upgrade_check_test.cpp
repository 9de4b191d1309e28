// The version check against the stand-in: the announcement of an updater
// package (once per package), the web UI pack decisions, and the replies
// that change nothing.
#include "tests/mgr/upgrade_fixture.hpp"
#include "tests/support/logcap.hpp"

namespace {

using namespace upgradetest;
namespace T = up::texts;

class UpgradeCheck : public UpgradeFixture {};

TEST_F(UpgradeCheck, PackageIsAnnouncedOncePerRunWhateverTheLetterCaseAndKeptWhenLaterRepliesHaveNone) {
    // With this file beside the program, the dialog addresses below carry uninsex=true.
    write_file(work_->path() / "bin" / "unins000.exe", "x");
    const std::string sha = put_package("up.exe", "updater-1");
    standin_->offer({{"app", {{"file", "up.exe"}}}, {"ui", nullptr}, {"mustup", true}});
    auto u = make();
    run(u.check_app_version());
    // The dialog may be recorded after the check has returned, hence the wait and not a plain
    // comparison.
    ASSERT_TRUE(calls_->wait([&] { return calls_->dialogs.size() == 1; }));
    EXPECT_EQ(calls_->dialogs[0],
              "http://ui.test/dlg/upgrader?mustup=true&sha1s=" + sha + "&extion=exe&uninsex=true");
    ASSERT_TRUE(u.last_app_file());
    EXPECT_EQ(u.last_app_file()->sha1s, sha);

    // The same package under an upper-case SHA-1: not stored again, not announced.
    std::string upper = sha;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    standin_->offer({{"app", {{"file", "up.exe"}, {"sha1s", upper}}}, {"ui", nullptr}, {"mustup", true}});
    run(u.check_app_version());
    // Still the lower-case text: had the reply been taken as a new package, the upper-case form
    // would be stored here.
    EXPECT_EQ(u.last_app_file()->sha1s, sha);

    // No package on offer: the last one stays.
    standin_->offer({{"app", nullptr}, {"ui", nullptr}, {"mustup", false}});
    run(u.check_app_version());
    ASSERT_TRUE(u.last_app_file());
    EXPECT_EQ(u.last_app_file()->sha1s, sha);

    // Another package replaces it and is announced.
    const std::string sha2 = put_package("up2.zip", "updater-2");
    standin_->offer({{"app", {{"file", "up2.zip"}}}, {"ui", nullptr}, {"mustup", false}});
    run(u.check_app_version());
    // Two dialogs after four checks shows that the second and third check announced nothing.
    ASSERT_TRUE(calls_->wait([&] { return calls_->dialogs.size() == 2; }));
    EXPECT_EQ(calls_->dialogs[1], "http://ui.test/dlg/upgrader?mustup=false&sha1s=" + sha2 + "&extion=zip&uninsex=true");
    EXPECT_EQ(calls_->dialogs[0].find(upper), std::string::npos);

    // The request carries the version and the served pack's SHA-1 (none here).
    auto reqs = standin_->log_for(std::string(T::CHECK_PATH));
    // One request per check, the ones that changed nothing included.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0]["method"], "POST");
}

TEST_F(UpgradeCheck, TheGateHoldsTheNextCheckForItsPeriod) {
    put_package("up.exe", "u");
    standin_->offer({{"app", {{"file", "up.exe"}}}, {"ui", nullptr}, {"mustup", false}});
    auto t = fast();
    // Ten minutes is far longer than the test runs, so the second check falls inside the period
    // and must return without sending a request.
    t.check_period = std::chrono::seconds(600);
    auto u = make(t);
    run(u.check_app_version());
    run(u.check_app_version());
    EXPECT_EQ(standin_->log_for(std::string(T::CHECK_PATH)).size(), 1u);
}

TEST_F(UpgradeCheck, FailedRepliesAndRefusedDescriptorsAreLoggedAndChangeNothing) {
    testsupport::LogCapture logs({up::LOG_TARGET});
    const std::string sha = put_package("up.exe", "updater");
    auto u = make();
    // A case breaks either the reply as a whole, through fault, or just the descriptor in an
    // otherwise good reply, through offer.
    struct Case {
        const char* what;
        nlohmann::json fault;   // null: none
        nlohmann::json offer;
        std::string log;        // a fragment of the logged line
    };
    const std::string path(T::CHECK_PATH);
    // The first four replies fail at successive stages: HTTP status, JSON parsing, the service's
    // own code, and a missing field in the data. The last three parse well but hold an extion,
    // sha1s or zipexes that could lead a path out of its folder, so they are refused before being
    // stored.
    const std::vector<Case> cases = {
        {"status 500", {{"kind", "status"}, {"path", path}, {"status", 500}, {"body", "down"}},
         {{"app", {{"file", "up.exe"}}}}, "check_app_version err:http status 500 err:down"},
        {"not JSON", {{"kind", "status"}, {"path", path}, {"status", 200}, {"body", "not json"}},
         {{"app", {{"file", "up.exe"}}}}, "check_app_version err:json envelope parse err:"},
        {"service code", {{"kind", "status"}, {"path", path}, {"status", 200}, {"body", R"({"code":3,"msg":"nope"})"}},
         {{"app", {{"file", "up.exe"}}}}, "check_app_version err:nope"},
        {"no app_mustup", {{"kind", "status"}, {"path", path}, {"status", 200}, {"body", R"({"code":0,"data":{}})"}},
         {{"app", {{"file", "up.exe"}}}}, "missing field `app_mustup`"},
        {"extion leading out", nullptr, {{"app", {{"file", "up.exe"}, {"extion", "x/../../y"}}}},
         "check_app_version refused package descriptor"},
        {"sha1s no SHA-1", nullptr, {{"app", {{"file", "up.exe"}, {"sha1s", "../../../x"}}}},
         "check_app_version refused package descriptor"},
        {"zipexes leading out", nullptr, {{"app", {{"file", "up.exe"}, {"extion", "zip"}, {"zipexes", "../../evil"}}}},
         "check_app_version refused package descriptor"},
    };
    // All cases share one Upgrader, so a package wrongly accepted in one case would still be seen
    // in the next.
    for (const auto& c : cases) {
        // Log lines and faults are cleared for each case, so the counts below belong to it alone.
        logs.clear();
        standin_->clear_faults();
        nlohmann::json offer = c.offer;
        offer["ui"] = nullptr;
        offer["mustup"] = false;
        standin_->offer(offer);
        if (!c.fault.is_null()) standin_->fault(c.fault);
        run(u.check_app_version());
        EXPECT_FALSE(u.last_app_file()) << c.what;
        EXPECT_EQ(logs.count(c.log), 1u) << c.what;
        // One error line per failure: a bad reply is neither passed over in silence nor reported
        // twice.
        EXPECT_EQ(logs.lines(spdlog::level::err).size(), 1u) << c.what;
    }
    // Dialogs can be recorded from another thread, so the list is read under its mutex.
    std::lock_guard lk(calls_->mu);
    EXPECT_TRUE(calls_->dialogs.empty());
}

// Takes one Upgrader through the four answers to a pack on offer: already served, equal to the
// built-in one while a downloaded one is served, the same again with the built-in one served, and
// unknown. The steps build on each other, since each changes which pack is served.
TEST_F(UpgradeCheck, WebuiPackDecisions) {
    testsupport::LogCapture logs({up::LOG_TARGET});
    // A downloaded pack is served at start-up.
    const std::string disk = zip_text({{"dist/index.html", "<html>disk</html>"}}, std::string(kPw));
    const fs::path pack = data_ / "mgr" / "webui-0_4.pak";
    // The pack has to lie here before init_webui_files runs, which is when it is picked up.
    write_file(pack, disk);
    auto u = make();
    run(u.init_webui_files());
    const std::string mem_sha = sha1_of(std::string(builtin_.begin(), builtin_.end()));
    // Two separate values: the built-in pack's SHA-1 stays known even while the downloaded pack is
    // the one in use.
    ASSERT_EQ(u.mem_uisha1(), mem_sha);
    ASSERT_EQ(u.used_uisha1(), sha1_of(disk));

    // The pack on offer is the one served: nothing happens.
    put_package("ui.pak", "whatever");
    // The explicit sha1s names the pack in use, whatever the offered file contains; the decision
    // rests on the SHA-1 alone.
    standin_->offer({{"app", nullptr}, {"ui", {{"file", "ui.pak"}, {"sha1s", sha1_of(disk)}}}, {"mustup", false}});
    run(u.check_app_version());
    EXPECT_EQ(logs.count("but is used!!so not update"), 1u);
    EXPECT_TRUE(fs::exists(pack));

    // The built-in pack is asked for: the downloaded one goes and the page reloads.
    standin_->offer({{"app", nullptr}, {"ui", {{"file", "ui.pak"}, {"sha1s", mem_sha}}}, {"mustup", false}});
    run(u.check_app_version());
    EXPECT_EQ(logs.count("but it's in mem, so rm disk file"), 1u);
    EXPECT_FALSE(fs::exists(pack));
    // Removing the file also switches the served pack at once, without another init.
    EXPECT_EQ(u.used_uisha1(), mem_sha);
    {
        std::lock_guard lk(calls_->mu);
        EXPECT_EQ(calls_->reloads, 1);
    }
    // Asked again while the built-in pack is served: no reload.
    run(u.check_app_version());
    // The decision is logged a second time, although there is no file left to remove and the page
    // already shows this pack.
    EXPECT_EQ(logs.count("but it's in mem, so rm disk file"), 2u);

    // A new pack is downloaded through the package download and served.
    const std::string fresh = zip_text({{"dist/index.html", "<html>new</html>"}}, std::string(kPw));
    const std::string fresh_sha = put_package("ui2.pak", fresh);
    standin_->offer({{"app", nullptr}, {"ui", {{"file", "ui2.pak"}}}, {"mustup", false}});
    run(u.check_app_version());
    // The pack is fetched after the check has returned. The reload comes last, so once it is
    // counted the new pack is in place.
    ASSERT_TRUE(calls_->wait([&] { return calls_->reloads == 2; }));
    EXPECT_EQ(u.used_uisha1(), fresh_sha);
    // The new pack takes the same path as the old one, byte for byte, so the next start finds it
    // there.
    EXPECT_EQ(read_file(pack), fresh);
    // The page is asked for as /index.html but lies under dist/ in the pack.
    auto page = run(u.read_webui_zip_files("/index.html"));
    ASSERT_TRUE(page) << page.error().msg;
    EXPECT_EQ(page->to_string(), "<html>new</html>");
    auto gets = standin_->log_for("/pkg/ui2.pak");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(logs.count("url=" + standin_->base() + "/pkg/ui2.pak"), 1u);
}

}  // namespace
