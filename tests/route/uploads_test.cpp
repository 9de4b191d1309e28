// The upload task routes over a real manager, store and data folder (no
// upload runs: the manager is not started).
#include "vasklib/src/route/uploads.hpp"

#include <fstream>

#include "tests/route/taskroutes.hpp"
#include "tests/support/logcap.hpp"
#include "vasklib/src/mgr/uploads.hpp"

namespace {

namespace fs = std::filesystem;
namespace ul = vasklib::route::uploads;
using nlohmann::json;
using taskroutes::SVC;

// Used both in item() and in most sign-ins: the list shows a task when its uid is that of the
// signed-in user.
const std::string UID = "uid-0000000001";

// Since no upload runs, a task's status changes only through the routes or by the test's own hand,
// and the tests can compare exact numbers.
class UpRoutes : public taskroutes::TaskRoutesTest {
protected:
    void SetUp() override {
        TaskRoutesTest::SetUp();
        file = base / "files" / "a.txt";
        fs::create_directories(file.parent_path());
        // Five bytes, to match the size of 5 in item(). The temporary stream closes at the end of
        // the statement, so the content is on disk before a test uses it.
        std::ofstream(file) << "hello";
    }
    // A complete item that the route accepts; a test changes or erases one field to see what that
    // field does. Without a path it points at the existing a.txt.
    json item(const std::string& tid, std::optional<fs::path> path = std::nullopt) {
        return {{"uid", UID},          {"tid", tid},          {"fenlei", "1"},      {"amts", "0"},
                {"boxid", "b"},        {"name", "a.txt"},     {"path", path.value_or(file).string()},
                {"size", 5},           {"uphost", "https://up.example"}, {"uphosts", "up.example"},
                {"times", "17000000000"}, {"sign", "sg"}};
    }
    // The listed tids, newest first, for the signed-in user.
    std::vector<std::string> tids() {
        // Needs a sign-in first, otherwise the status check fails.
        auto a = send("GET", "/upload/task");
        EXPECT_EQ(a.status, 200) << a.body;
        std::vector<std::string> out;
        // An error body is plain text and json() would throw on it, so a failed request gives an
        // empty list next to the reported failure.
        if (a.status == 200)
            for (auto& r : a.json()) out.push_back(r["tid"]);
        return out;
    }
    vasklib::mgr::uploads::Uploader& upner() { return mgr->upner(); }

    fs::path file;
    testsupport::LogTap rtap{ul::LOG_TARGET};
};

// Checks run from the outside in: is there a body, is it JSON of the right shape, is the key
// there, is its type right. So {"tid":"x"} sent to open fails on the missing isfile with "param
// err", while "isfile":"true" gets as far as the type and gives "uri param err".
TEST_F(UpRoutes, BodyRulesOfTheTaskRoutesInOrder) {
    json no_times = item("t1");
    no_times.erase("times");
    struct Case {
        const char* method;
        const char* path;
        std::optional<std::string> body;
        std::string answer;  // "" : the service prefix and a reader message
    };
    // An empty string counts as no body: the stop case with "" gets the same "bodys nil" as the
    // cases with nullopt. The last two rows send a bare object where a list is expected, and a
    // list whose item lacks times.
    const std::vector<Case> cases = {
        {"POST", "/upload/task/del", std::nullopt, SVC + "bodys nil"},
        {"POST", "/upload/task/del", "{}", SVC + "param err"},
        {"POST", "/upload/task/del", R"({"tid":12})", SVC + "uri param err"},
        {"PUT", "/upload/taskre", "[]", ""},
        {"PUT", "/upload/taskre", R"({"tid":null})", SVC + "uri param err"},
        {"POST", "/upload/task/stop", "", SVC + "bodys nil"},
        {"POST", "/upload/task/open", R"({"tid":"x"})", SVC + "param err"},
        {"POST", "/upload/task/open", R"({"tid":"x","isfile":"true"})", SVC + "uri param err"},
        {"POST", "/upload/task/open", R"({"isfile":true})", SVC + "param err"},
        {"PUT", "/upload/task", std::nullopt, SVC + "bodys nil"},
        {"PUT", "/upload/task", item("t1").dump(), ""},
        {"PUT", "/upload/task", json::array({no_times}).dump(), ""},
    };
    for (const auto& c : cases) {
        auto a = send(c.method, c.path, c.body);
        EXPECT_EQ(a.status, 500) << c.path << " " << c.body.value_or("<none>");
        if (c.answer.empty()) {
            EXPECT_TRUE(a.body.starts_with(SVC) && a.body.size() > SVC.size()) << c.path << ": " << a.body;
        } else {
            EXPECT_EQ(a.body, c.answer) << c.path << " " << c.body.value_or("<none>");
        }
    }
    // The refusals above needed no sign-in. It is made now because the list does, to show that
    // none of those requests queued a task.
    sign_in(UID);
    EXPECT_TRUE(tids().empty());
    EXPECT_TRUE(notices().empty());
}

TEST_F(UpRoutes, AnItemEmptyAfterTrimmingRefusesTheWholeRequest) {
    sign_in(UID);
    // Unicode white space: no-break space, ideographic space, tab.
    for (const char* key : {"fenlei", "amts", "name", "uphosts"}) {
        json bad = item("t2");
        // Four characters that all count as white space, so the value is not empty as sent but is
        // after trimming.
        bad[key] = " \u00a0\u3000\t";
        // The bad item stands between two good ones. An empty list at the end proves that the
        // items are checked before the first is queued.
        auto a = send("PUT", "/upload/task", json::array({item("t1"), bad, item("t3")}));
        EXPECT_EQ(a.status, 500) << key;
        EXPECT_EQ(a.body, SVC + "param err") << key;
    }
    // A path the system would read only up to its NUL.
    json nul = item("t2");
    // The length 5 covers the NUL and the four characters of .bak; without it the literal would
    // end at once and add nothing. The part before the NUL names an existing file, so a check for
    // existence alone could let it pass.
    nul["path"] = file.string() + std::string("\0.bak", 5);
    auto a = send("PUT", "/upload/task", json::array({item("t1"), nul}));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, SVC + "param err");
    EXPECT_TRUE(tids().empty()) << "not even the first item";
    EXPECT_TRUE(notices().empty());
}

// A missing file is skipped without an error, whereas a malformed item refuses the request. The
// answer is ok even when nothing is left to queue.
TEST_F(UpRoutes, ItemsAreTrimmedSkippedOrQueuedAndThePageIsTold) {
    sign_in(UID);
    EXPECT_EQ(send("PUT", "/upload/task", json::array()).body, "ok");
    EXPECT_EQ(send("PUT", "/upload/task", json::array({item("gone", base / "nope.txt")})).body, "ok");
    EXPECT_TRUE(tids().empty());

    // The tid keeps its spaces, as the list and find(" t1 ") below show, while name and fenlei are
    // stored trimmed.
    json spaced = item(" t1 ");
    spaced["name"] = "\u3000 b.txt \n";
    spaced["fenlei"] = " 2 ";
    json no_box = item("t2", base / "files");  // a folder passes
    no_box.erase("boxid");
    auto a = send("PUT", "/upload/task", json::array({spaced, item("gone", base / "nope.txt"), no_box}));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "ok");
    // Newest first: " t1 " was queued before t2, so it comes second. The item with the missing
    // file between them left no trace.
    EXPECT_EQ(tids(), (std::vector<std::string>{"t2", " t1 "}));
    // One notice for each of the three requests answered ok, including the two that queued
    // nothing.
    EXPECT_EQ(notices(), std::vector<std::string>(3, R"({"path":"/upload"})"));

    auto t1 = rt->block_on(upner().find(" t1 "));
    ASSERT_TRUE(t1);
    EXPECT_EQ(t1->info.name, "b.txt");
    EXPECT_EQ(t1->info.fenlei, "2");
    EXPECT_EQ(t1->info.path, file.string());
    // Index 1 is the older task, " t1 ". The ordered type is needed because plain json sorts its
    // keys, which would hide the order in which the route writes them.
    const auto row = nlohmann::ordered_json::parse(send("GET", "/upload/task").body)[1];
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"tid", "name", "path", "flext", "flsz", "flexsit", "status", "result",
                                              "upnsz", "speedln"}));
    EXPECT_EQ(row["name"], "b.txt");
}

// The items pass the checks, and then the second t1 is refused as a duplicate while being queued.
// The first t1 stays, t3 is never reached, and the page gets no notice because the request failed.
TEST_F(UpRoutes, APushFailureStopsTheBatchAndKeepsWhatWasQueued) {
    sign_in(UID);
    auto a = send("PUT", "/upload/task", json::array({item("t1"), item("t1"), item("t3")}));
    EXPECT_EQ(a.status, 511);
    EXPECT_EQ(a.body, "上传配置失败:该上传任务已存在");
    EXPECT_TRUE(rtap.has("error upload task push err:该上传任务已存在"));
    EXPECT_EQ(tids(), std::vector<std::string>{"t1"});
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(fs::exists(data / "uploadinfos") && !fs::is_empty(data / "uploadinfos")) << "the first task's file stays";

    // These tids are refused when the task is queued, hence 511 and not the 500 of the item
    // checks. That includes the empty one: unlike name or fenlei, an empty tid is not caught
    // earlier.
    for (const char* tid : {"", "../x", "a/b"}) {
        a = send("PUT", "/upload/task", json::array({item(tid)}));
        EXPECT_EQ(a.status, 511) << tid;
        EXPECT_EQ(a.body, "上传配置失败:上传任务信息错误") << tid;
    }
    EXPECT_EQ(tids(), std::vector<std::string>{"t1"});
}

TEST_F(UpRoutes, TheListNeedsAValidSignIn) {
    // Queuing works without a sign-in; listing does not. The task is made first so that the last
    // step has something to show.
    ASSERT_EQ(send("PUT", "/upload/task", json::array({item("t1")})).body, "ok");
    auto a = send("GET", "/upload/task");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, SVC + "no token");
    {
        // The block ends the lock before the next send(): the handler locks the same mutex on the
        // UI thread and would otherwise wait forever.
        std::lock_guard lk(mu_);
        ASSERT_TRUE(db_->puts("cloud-token", "{not json"));
    }
    a = send("GET", "/upload/task");
    EXPECT_TRUE(a.body.starts_with(SVC + "token err:")) << a.body;
    {
        std::lock_guard lk(mu_);
        // This record parses and has its fields, so it gets past the reading step and fails on the
        // signature.
        ASSERT_TRUE(db_->puts("cloud-token", R"({"token":"t","uid":"u","times":"x","sign":"bad"})"));
    }
    EXPECT_EQ(send("GET", "/upload/task").body, SVC + "签名错误");
    // A valid sign-in of another user is no error: the list is answered with 200 and is empty,
    // since the task carries UID.
    sign_in("uid-0000000002");
    EXPECT_TRUE(tids().empty()) << "another user's tasks are not shown";
    sign_in(UID);
    EXPECT_EQ(tids(), std::vector<std::string>{"t1"});
}

TEST_F(UpRoutes, PoolOperationsAndTheirRefusals) {
    sign_in(UID);
    struct Case {
        const char* path;
        json body;
        std::string answer;
    };
    // An unknown tid is a refusal by the pool and gives 511, unlike a malformed body, which gives
    // 500. Open has its own prefix, and del its own wording.
    const std::vector<Case> unknown = {
        {"/upload/task/stop", {{"tid", "nope"}}, "上传配置失败:未找到下载任务实例"},
        {"/upload/task/del", {{"tid", "nope"}}, "上传配置失败:未找到任务"},
        {"/upload/task/open", {{"tid", "nope"}, {"isfile", false}}, "打开文件失败:未找到下载任务实例"},
    };
    for (const auto& c : unknown) {
        auto a = send("POST", c.path, c.body);
        EXPECT_EQ(a.status, 511) << c.path;
        EXPECT_EQ(a.body, c.answer) << c.path;
    }
    EXPECT_EQ(send("PUT", "/upload/taskre", json{{"tid", "nope"}}).body, "上传配置失败:未找到下载任务实例");
    EXPECT_TRUE(rtap.has("error upload task openfile err:未找到下载任务实例"));

    ASSERT_EQ(send("PUT", "/upload/task", json::array({item("t1"), item("t2")})).body, "ok");
    EXPECT_EQ(send("POST", "/upload/task/stop", json{{"tid", "t1"}}).body, "ok");
    auto t1 = rt->block_on(upner().find("t1"));
    ASSERT_TRUE(t1);
    // Stopping takes the task to status 6 and taskre brings it back to 0. The same t1 pointer
    // shows both, so the task is changed in place and not replaced.
    EXPECT_EQ(t1->status.status(), 6);
    EXPECT_EQ(send("PUT", "/upload/taskre", json{{"tid", "t1"}}).body, "ok");
    EXPECT_EQ(t1->status.status(), 0);

    // With isfile true the route opens a web page built from the task's upload_id, which is not
    // set yet, so it refuses.
    EXPECT_EQ(send("POST", "/upload/task/open", json{{"tid", "t1"}, {"isfile", true}}).body, "打开文件失败:未找到ID");
    // Sets by hand what the page address is built from: 42 gives an address that ends in /view/42.
    rt->block_on(t1->status.set_data("upload_id", "42"));
    EXPECT_EQ(send("POST", "/upload/task/open", json{{"tid", "t1"}, {"isfile", true}}).body, "ok");
    EXPECT_EQ(send("POST", "/upload/task/open", json{{"tid", "t1"}, {"isfile", false}}).body, "ok");
    auto shells = fh().records(fakehost::Cb::ExecShell);
    // Two and not three: the refused open did not reach the shell. With isfile false the second
    // call got the local path.
    ASSERT_EQ(shells.size(), 2u);
    EXPECT_EQ(shells[0].texts[0], "open");
    EXPECT_TRUE(shells[0].texts[1] && shells[0].texts[1]->ends_with("/view/42")) << shells[0].texts[1].value_or("");
    EXPECT_EQ(shells[1].texts[1], file.string());

    // Clearing takes the finished tasks only; a body is never read.
    rt->block_on(upner().find("t2"))->status.set_status(5);
    EXPECT_EQ(send("POST", "/upload/clears", std::optional<std::string>("{not json")).body, "ok");
    // The task t2, just set to status 5, counts as finished and is gone; t1 went back to 0 through
    // taskre and stays.
    EXPECT_EQ(tids(), std::vector<std::string>{"t1"});
    EXPECT_EQ(send("POST", "/upload/task/del", json{{"tid", "t1"}}).body, "ok");
    EXPECT_TRUE(tids().empty());
    // Deleting the task removes it from the list but must leave the source file on disk.
    EXPECT_TRUE(fs::exists(file)) << "the uploaded file is the user's";
}

}  // namespace
