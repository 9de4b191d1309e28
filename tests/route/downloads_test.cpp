// The download task routes over a real manager, store and data folder.
#include "vasklib/src/route/downloads.hpp"

#include <fstream>

#include "tests/route/taskroutes.hpp"
#include "tests/support/envguard.hpp"
#include "tests/support/logcap.hpp"

namespace {

namespace fs = std::filesystem;
namespace dl = vasklib::route::downloads;
using nlohmann::json;
using taskroutes::SVC;
using testsupport::EnvGuard;

// The ticket's flname is "remote" plus the extension, never the name the tests ask for in loc, so
// a list row showing the asked name got it from loc.
json ticket(const std::string& tid, const std::string& flext = ".txt") {
    return {{"tid", tid}, {"tms", "1700000000"}, {"sign", "sg"}, {"downhost", "https://dl.example"},
            {"flname", "remote" + flext}, {"flext", flext}, {"flsz", 10}};
}

// The extension goes into the ticket alone and is not taken from name, so the two may disagree, as
// with README and .md in the name-numbering test.
json add_body(const std::string& tid, const std::string& name, const std::string& downpath,
              const std::string& flext = ".txt") {
    return {{"tns", ticket(tid, flext)}, {"loc", {{"name", name}, {"downpath", downpath}}}};
}

// Parent folders come first because ofstream does not create them and would fail without a word.
// The temporary stream closes at the end of its statement, so the one-byte file is on disk on
// return.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

class DownRoutes : public taskroutes::TaskRoutesTest {
protected:
    // home is built from base, so the parent's SetUp has to run first. The folder is only made
    // here; a test that wants it used points HOME at it.
    void SetUp() override {
        TaskRoutesTest::SetUp();
        home = base / "home";
        fs::create_directories(home);
    }
    // The list rows by tid.
    std::map<std::string, json> rows() {
        // The status check is an EXPECT because ASSERT cannot be used in a function that returns a
        // value. The map is sorted by tid, so the order of the answer is lost; a test about order
        // must read the answer itself.
        auto a = send("GET", "/down/task");
        EXPECT_EQ(a.status, 200) << a.body;
        std::map<std::string, json> out;
        for (auto& r : a.json()) out[r["tid"]] = r;
        return out;
    }
    fs::path home;
    // gtest builds a new fixture object for each test, so the tap lives as long as one test does.
    testsupport::LogTap rtap{dl::LOG_TARGET};
    // Keeps the machine's own USERPROFILE from deciding where symbolic folders resolve. A test
    // that needs a profile puts a local guard on top, which is destroyed before this member and so
    // unwinds in the right order.
    EnvGuard profile_{"USERPROFILE", nullptr};
};

// The checks run in steps: a body must be there, must parse, must hold the key, and the key must
// have the right type. Each step has its own answer, so a row shows how far its request got.
TEST_F(DownRoutes, BodyRulesOfTheTaskRoutesInOrder) {
    struct Case {
        const char* method;
        const char* path;
        std::optional<std::string> body;
        std::string answer;  // "" : the service prefix and a reader message
    };
    // A missing key answers "param err" and a key of the wrong type "uri param err", whichever key
    // it is. A null tid counts as present with the wrong type, not as missing. The string "true"
    // is not accepted for a boolean.
    const std::vector<Case> cases = {
        {"PUT", "/down/taskre", std::nullopt, SVC + "bodys nil"},
        {"PUT", "/down/taskre", "", SVC + "bodys nil"},
        {"PUT", "/down/taskre", "[1]", ""},
        {"PUT", "/down/taskre", "{}", SVC + "param err"},
        {"PUT", "/down/taskre", R"({"tid":7})", SVC + "uri param err"},
        {"POST", "/down/clears", "{}", SVC + "param err"},
        {"POST", "/down/clears", R"({"rmfl":1})", SVC + "uri param err"},
        {"POST", "/down/task/del", R"({"tid":"a"})", SVC + "param err"},
        {"POST", "/down/task/del", R"({"tid":"a","rmfl":"true"})", SVC + "uri param err"},
        {"POST", "/down/task/del", R"({"rmfl":true})", SVC + "param err"},
        {"POST", "/down/task/del", R"({"tid":null,"rmfl":true})", SVC + "uri param err"},
        {"POST", "/down/task/stop", "{}", SVC + "param err"},
        {"POST", "/down/task/open", R"({"tid":"a"})", SVC + "param err"},
        {"POST", "/down/task/open", R"({"tid":"a","isfile":"true"})", SVC + "uri param err"},
        {"POST", "/down/checkuri", std::nullopt, SVC + "bodys nil"},
        {"POST", "/down/checkuri", "{}", SVC + "param err"},
        {"POST", "/down/checkuri", R"({"uri":5})", SVC + "uri param err"},
        {"PUT", "/down/task", std::nullopt, SVC + "bodys nil"},
        {"PUT", "/down/task", R"({"tns":{}})", ""},
    };
    for (const auto& c : cases) {
        auto a = send(c.method, c.path, c.body);
        EXPECT_EQ(a.status, 500) << c.path << " " << c.body.value_or("<none>");
        // The wording after the prefix comes from the JSON reader, so these rows only ask that
        // some text follows it.
        if (c.answer.empty()) {
            EXPECT_TRUE(a.body.starts_with(SVC) && a.body.size() > SVC.size()) << c.path << ": " << a.body;
        } else {
            EXPECT_EQ(a.body, c.answer) << c.path << " " << c.body.value_or("<none>");
        }
    }
    // This uri is a string and passes the body checks; it fails one step later, when it is parsed
    // as an address.
    auto a = send("POST", "/down/checkuri", json{{"uri", "no scheme here"}});
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(a.body.starts_with(SVC + "url parse err:")) << a.body;
    // An accepted add sends a notice, so an empty list shows that none of these requests got that
    // far.
    EXPECT_TRUE(notices().empty());
}

// These bodies are well formed and name an unknown tid, so the refusal comes from behind the body
// checks: status 511, plain text and no service prefix.
TEST_F(DownRoutes, PoolRefusalsAnswer511AndLog) {
    struct Case {
        const char* method;
        const char* path;
        json body;
        std::string answer;
    };
    // Open has its own prefix, the other three share one. Delete also words the unknown tid
    // differently from stop and rerun, so the texts cannot be merged into one constant.
    const std::vector<Case> cases = {
        {"PUT", "/down/taskre", {{"tid", "nope"}}, "下载配置失败:未找到下载任务实例"},
        {"POST", "/down/task/stop", {{"tid", "nope"}}, "下载配置失败:未找到下载任务实例"},
        {"POST", "/down/task/del", {{"tid", "nope"}, {"rmfl", false}}, "下载配置失败:未找到任务"},
        {"POST", "/down/task/open", {{"tid", "nope"}, {"isfile", true}}, "打开文件失败:未找到下载任务实例"},
    };
    for (const auto& c : cases) {
        auto a = send(c.method, c.path, c.body);
        EXPECT_EQ(a.status, 511) << c.path;
        EXPECT_EQ(a.body, c.answer) << c.path;
        EXPECT_NE(a.headers.find("text/plain; charset=utf-8"), std::string::npos);
    }
    // The log gets the bare reason, without the prefix the page sees. Stop and rerun give the same
    // line, so one check serves both.
    EXPECT_TRUE(rtap.has("error download task push err:未找到下载任务实例"));
    EXPECT_TRUE(rtap.has("error download task push err:未找到任务"));
    EXPECT_TRUE(rtap.has("error download task openfile err:未找到下载任务实例"));
    // Nothing finished: clearing succeeds with nothing to do.
    EXPECT_EQ(send("POST", "/down/clears", json{{"rmfl", true}}).body, "ok");
}

TEST_F(DownRoutes, AddRefusalsLeaveNothingBehind) {
    const fs::path dir = base / "dl";
    // A plain file that serves twice: as a downpath that is not a folder, and as a parent under
    // which no folder can be made.
    touch(base / "afile");
    struct Case {
        const char* what;
        json body;
        std::int32_t status;
        std::string answer;
    };
    // One text answers a bad name, tid, extension or folder text, so the answer does not tell
    // which field was refused.
    const std::string bad = "下载配置失败:下载任务信息错误";
    // Path problems answer 500 and bad task fields 511. The tid and the extension are checked like
    // the name because both end up in file names: the partial file is called name_tid.downloading,
    // and a numbered name ends in the extension. The NUL row gives its length, 3, since a plain
    // literal would end at the NUL. The last row is absolute and does not exist yet, so it fails
    // only when the folder is made.
    const std::vector<Case> cases = {
        {"empty downpath", add_body("t1", "a.txt", ""), 500, "下载路径为空？"},
        {"a file, not a folder", add_body("t1", "a.txt", (base / "afile").string()), 500, "路径指向的不是目录"},
        {"relative folder", add_body("t1", "a.txt", "rel/dir"), 500, SVC + "下载路径不是绝对路径"},
        {"name with a folder", add_body("t1", "../a.txt", dir.string()), 511, bad},
        {"name with a backslash", add_body("t1", "x\\a.txt", dir.string()), 511, bad},
        {"name ..", add_body("t1", "..", dir.string()), 511, bad},
        {"empty name", add_body("t1", "", dir.string()), 511, bad},
        {"tid with a folder", add_body("../t1", "a.txt", dir.string()), 511, bad},
        {"empty tid", add_body("", "a.txt", dir.string()), 511, bad},
        {"extension with a folder", add_body("t1", "a.txt", dir.string(), "/../../x"), 511, bad},
        {"folder with a NUL", add_body("t1", "a.txt", dir.string() + std::string("\0/x", 3)), 511, bad},
        {"folder cannot be made", add_body("t1", "a.txt", (base / "afile" / "sub").string()), 500,
         SVC + "无法创建下载目录，请换个路径试试"},
    };
    for (const auto& c : cases) {
        auto a = send("PUT", "/down/task", c.body);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.body, c.answer) << c.what;
    }
    // Seven rows name this folder, or this folder plus a NUL, and it still does not exist, so the
    // field checks must run before the folder is created.
    EXPECT_FALSE(fs::exists(dir)) << "a refused name made no folder";
    EXPECT_FALSE(fs::exists(base / "rel"));
    // The default folder is stored for accepted adds only; otherwise a refused path would be
    // offered to the user next time.
    EXPECT_FALSE(stored(dl::texts::DEFAULT_DOWNPATH_KEY));
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(rows().empty());
}

TEST_F(DownRoutes, SymbolicFoldersResolveUnderTheProfileAndTheSentTextIsKept) {
    // The profile folder is not created here, so the adds have to make the missing parents as
    // well.
    const fs::path profile = base / "profile";
    auto a = send("GET", "/down/path");
    ASSERT_EQ(a.status, 200);
    // With nothing stored yet, the default is the desktop's symbolic name, even while no profile
    // is set.
    EXPECT_EQ(a.json()["defpth"], "桌面");

    struct Case {
        const char* sent;
        fs::path folder;
    };
    // The label with "(\Downloads)" is the form the list offers. In the last row the part after
    // the backslash is dropped: the file goes to Desktop itself, not to Desktop/abc.
    const std::vector<Case> cases = {
        {"桌面", profile / "Desktop"},
        {"我的下载(\\Downloads)", profile / "Downloads"},
        {"桌面\\abc", profile / "Desktop"},
    };
    EnvGuard up("USERPROFILE", profile.c_str());
    int n = 0;
    for (const auto& c : cases) {
        // Each round needs a new tid (s0, s1, s2), as a known tid is refused.
        const std::string tid = "s" + std::to_string(n++);
        a = send("PUT", "/down/task", add_body(tid, tid + ".txt", c.sent));
        ASSERT_EQ(a.body, "ok") << c.sent;
        EXPECT_TRUE(fs::is_directory(c.folder)) << c.sent;
        // The row carries the resolved folder while the store keeps the text as sent, so the
        // default still follows the profile if that changes later.
        EXPECT_EQ(rows()[tid]["path"], c.folder.string()) << c.sent;
        EXPECT_EQ(stored(dl::texts::DEFAULT_DOWNPATH_KEY), c.sent);
        a = send("GET", "/down/path");
        // The inner parentheses keep the preprocessor from splitting the braced list at its
        // commas.
        EXPECT_EQ(a.json(), (json{{"defpth", c.sent}, {"list", {"桌面", "我的下载(\\Downloads)"}}})) << c.sent;
    }
    // One notice for each of the three accepted adds.
    EXPECT_EQ(notices(), std::vector<std::string>(3, R"({"path":"/download"})"));
}

TEST_F(DownRoutes, WithoutAProfileHomeStandsInAndWithoutEitherNothingResolves) {
    {
        // The block ends this guard, and so restores HOME, before the next one is set up.
        EnvGuard h("HOME", home.c_str());
        // The short label without the "(\Downloads)" part resolves too.
        ASSERT_EQ(send("PUT", "/down/task", add_body("h1", "a.txt", "我的下载")).body, "ok");
        EXPECT_EQ(rows()["h1"]["path"], (home / "Downloads").string());
        EXPECT_EQ(send("GET", "/down/path").json()["list"].size(), 2u);
    }
    EnvGuard h("HOME", nullptr);
    auto a = send("GET", "/down/path");
    // The list is empty because neither name resolves, yet defpth is still the text that h1
    // stored: it is returned without being resolved.
    EXPECT_EQ(a.json(), (json{{"defpth", "我的下载"}, {"list", json::array()}}));
    a = send("PUT", "/down/task", add_body("h2", "a.txt", "桌面"));
    // An unresolved symbolic name ends in the same answer as a relative folder.
    EXPECT_EQ(a.body, SVC + "下载路径不是绝对路径");
}

TEST_F(DownRoutes, TakenNamesGetTheFirstFreeNumber) {
    // a.txt and README are taken once; b.txt and its first numbered form are both taken, so b has
    // to go on to 2.
    const fs::path dir = base / "names";
    touch(dir / "a.txt");
    touch(dir / "README");
    touch(dir / "b.txt");
    touch(dir / "b (1).txt");
    struct Case {
        const char* tid;
        const char* name;
        const char* flext;
        const char* got;
    };
    // A new name is the stem of the asked name, " (n)", then flext exactly as sent. So README with
    // .md gives "README (1).md", a.txt with an empty flext loses its ending, and "txt" without a
    // dot is glued on. A free name is kept unchanged.
    const std::vector<Case> cases = {
        {"n1", "a.txt", ".txt", "a (1).txt"},  {"n2", "b.txt", ".txt", "b (2).txt"},
        {"n3", "README", ".md", "README (1).md"}, {"n4", "a.txt", "", "a (1)"},
        {"n5", "free.txt", ".txt", "free.txt"}, {"n6", "a.txt", "txt", "a (1)txt"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(send("PUT", "/down/task", add_body(c.tid, c.name, dir.string(), c.flext)).body, "ok") << c.tid;
    }
    auto r = rows();
    for (const auto& c : cases) EXPECT_EQ(r[c.tid]["name"], c.got) << c.tid;

    // A leading dot belongs to the stem, so the number goes after the whole name and not in front
    // of it.
    touch(dir / ".hidden");
    EXPECT_EQ(dl::cac_new_flnms(dir.string(), ".hidden", "", 0), ".hidden (1)");
    EXPECT_EQ(dl::cac_new_flnms(dir.string(), "a.txt", ".txt", 1), "a (1).txt");
    // Starting from 0 with a free name gives no value: no new name is needed.
    EXPECT_EQ(dl::cac_new_flnms(dir.string(), "gone.txt", ".txt", 0), std::nullopt);
}

TEST_F(DownRoutes, ADuplicateTidKeepsTheExistingPartialFileAndTheDefaultFolder) {
    const fs::path dir = base / "dup";
    ASSERT_EQ(send("PUT", "/down/task", add_body("d1", "a.txt", dir.string())).body, "ok");
    // The partial file sits beside the final one and is named from the file name and the tid. It
    // is made by hand because this test does not start the manager.
    const fs::path partial = dir / "a.txt_d1.downloading";
    touch(partial);
    const fs::path other = base / "other";
    // Another folder does not make it another task; the tid alone decides.
    auto a = send("PUT", "/down/task", add_body("d1", "a.txt", other.string()));
    EXPECT_EQ(a.status, 511);
    EXPECT_EQ(a.body, "下载配置失败:该下载任务已存在");
    EXPECT_TRUE(rtap.has("error download task push err:该下载任务已存在"));
    // The same name and folder lead to the very partial file d1 uses. The duplicate check
    // therefore has to come before stale partial files are removed.
    a = send("PUT", "/down/task", add_body("d1", "a.txt", dir.string()));
    EXPECT_EQ(a.body, "下载配置失败:该下载任务已存在");
    EXPECT_TRUE(fs::exists(partial)) << "the running task's partial file survives";
    // The refused add to the other folder must not become the new default.
    EXPECT_EQ(stored(dl::texts::DEFAULT_DOWNPATH_KEY), dir.string());
    EXPECT_EQ(notices().size(), 1u);

    // A stale partial file of a new task goes.
    const fs::path stale = dir / "b.txt_d2.downloading";
    touch(stale);
    ASSERT_EQ(send("PUT", "/down/task", add_body("d2", "b.txt", dir.string())).body, "ok");
    EXPECT_FALSE(fs::exists(stale));
}

TEST_F(DownRoutes, TheListFollowsTheSignedInUser) {
    const fs::path dir = base / "users";
    // Added before any sign-in, so this task belongs to no user and shows up for both of them.
    ASSERT_EQ(send("PUT", "/down/task", add_body("anon", "a.txt", dir.string())).body, "ok");
    sign_in("uid-0000000001");
    ASSERT_EQ(send("PUT", "/down/task", add_body("mine", "b.txt", dir.string())).body, "ok");
    sign_in("uid-0000000002");
    ASSERT_EQ(send("PUT", "/down/task", add_body("theirs", "c.txt", dir.string())).body, "ok");

    auto a = send("GET", "/down/task");
    EXPECT_NE(a.headers.find("application/json; charset=utf-8"), std::string::npos);
    // Read from the raw answer because order counts here: "theirs" was added last and comes first.
    std::vector<std::string> tids;
    for (auto& r : a.json()) tids.push_back(r["tid"]);
    EXPECT_EQ(tids, (std::vector<std::string>{"theirs", "anon"})) << a.body;
    sign_in("uid-0000000001");
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_TRUE(rows().contains("mine"));
    {
        // Dropping the stored login is what signing out means to the list. The lock is let go
        // before the next request is sent.
        std::lock_guard lk(mu_);
        ASSERT_TRUE(db_->dels("cloud-token"));
    }
    EXPECT_EQ(rows().size(), 3u) << "without a sign-in every task is listed";
    const auto row = rows()["anon"];
    // Presence is enough here; the flow test checks values such as status.
    for (const char* k : {"tid", "name", "path", "flext", "flsz", "flexsit", "status", "result", "downsz", "speedln"})
        EXPECT_TRUE(row.contains(k)) << k;
}

TEST_F(DownRoutes, RefusedNoticesAndAClosedStoreDoNotFailTheAdd) {
    const fs::path dir = base / "quiet";
    // The notice cannot be delivered now. The task is already accepted, so the page still gets
    // "ok".
    fh().fail_always(fakehost::Cb::SendWndMsg);
    auto a = send("PUT", "/down/task", add_body("q1", "a.txt", dir.string()));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "ok");
    // A refused notice must not leave its payload box behind.
    EXPECT_EQ(fakehost::FakeHost::live_byteboxes(), 0u);
    fh().clear_failures();

    // The store is unavailable from here on, so the new default cannot be saved and the path query
    // falls back to the built-in name although q1 stored a folder.
    store_down_ = true;
    a = send("PUT", "/down/task", add_body("q2", "b.txt", dir.string()));
    EXPECT_EQ(a.body, "ok");
    a = send("GET", "/down/path");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json()["defpth"], "桌面");
    store_down_ = false;
    EXPECT_EQ(stored(dl::texts::DEFAULT_DOWNPATH_KEY), dir.string()) << "only the first add could store it";
}

TEST_F(DownRoutes, CheckUriLogsTheAddressWithoutItsQuery) {
    // The address has percent-escapes in its path and tid twice in its query, so one request shows
    // the cut, the decoding and the choice between repeated keys.
    auto a = send("POST", "/down/checkuri",
                  json{{"uri", "https://dl.example/f/%E4%BD%A0%20a.txt?sign=SECRET&tid=x+1&tid=t%2B2"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "ok");
    EXPECT_TRUE(rtap.has("debug handle_checkuri get uri:https://dl.example/f/%E4%BD%A0%20a.txt")) << rtap.lines().size();
    // filename is the last path segment still escaped, flnms1 the same text decoded. Of the two
    // tids the second is taken, and its %2B becomes a plus sign: t%2B2 gives t+2.
    EXPECT_TRUE(rtap.has("debug handle_checkuri get uri:filename=%E4%BD%A0%20a.txt,flnms1=你 a.txt,flnms2="
                         "%E4%BD%A0%E5%A5%BD%E5%95%8A%EF%BC%8CTovaro%EF%BC%81%EF%BC%81,tid=t+2"));
    for (const auto& l : rtap.lines()) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
    // The byte FF never occurs in UTF-8, so the decoded name is logged as an error mark.
    send("POST", "/down/checkuri", json{{"uri", "https://dl.example/%FF"}});
    EXPECT_TRUE(rtap.contains("flnms1=<err>,"));
    // Checking an address adds no task.
    EXPECT_TRUE(rows().empty());
}

// Add by route, watch it run and finish, open it and its folder, delete with
// and without the file.
TEST_F(DownRoutes, AFlowFromAddToDelete) {
    const fs::path dir = base / "flow";
    // Tasks get workers only with the manager running, and the statuses below depend on that.
    mgr->start();
    for (const char* tid : {"f1", "f2"}) {
        ASSERT_EQ(send("PUT", "/down/task", add_body(tid, std::string(tid) + ".txt", dir.string())).body, "ok");
    }
    // Statuses change in the background, so they are polled. A row not there yet reads as null,
    // which differs from 1, and the wait goes on. In these tests 1 is running, 5 finished and 6
    // stopped.
    ASSERT_TRUE(pooltest::eventually([&] {
        auto r = rows();
        return r["f1"]["status"] == 1 && r["f2"]["status"] == 1;
    }));
    // What the workers would have written.
    for (const char* tid : {"f1", "f2"}) touch(dir / (std::string(tid) + ".txt"));
    // The scripted workers write nothing and end only when told to, so the files are laid down
    // before this.
    for (const auto& w : workers.made()) w.script->finish(qentutil::io::ok());
    ASSERT_TRUE(pooltest::eventually([&] {
        auto r = rows();
        return r["f1"]["status"] == 5 && r["f2"]["status"] == 5 && rt->block_on(mgr->downer().active_count()) == 0;
    }));
    EXPECT_EQ(rows()["f1"]["flexsit"], true);

    // isfile picks what the shell opens: the file itself, or with false the folder that holds it.
    EXPECT_EQ(send("POST", "/down/task/open", json{{"tid", "f1"}, {"isfile", true}}).body, "ok");
    EXPECT_EQ(send("POST", "/down/task/open", json{{"tid", "f1"}, {"isfile", false}}).body, "ok");
    auto shells = fh().records(fakehost::Cb::ExecShell);
    ASSERT_EQ(shells.size(), 2u);
    EXPECT_EQ(shells[0].texts[0], "open");
    EXPECT_EQ(shells[0].texts[1], (dir / "f1.txt").string());
    EXPECT_EQ(shells[1].texts[1], dir.string());
    // The shell now reports failure; the task is known, so just the reason after the prefix
    // differs from the unknown-tid case.
    fh().set_shell_result(-1);
    auto a = send("POST", "/down/task/open", json{{"tid", "f1"}, {"isfile", true}});
    EXPECT_EQ(a.status, 511);
    EXPECT_EQ(a.body, "打开文件失败:执行失败");

    EXPECT_EQ(send("POST", "/down/task/del", json{{"tid", "f1"}, {"rmfl", false}}).body, "ok");
    EXPECT_EQ(send("POST", "/down/task/del", json{{"tid", "f2"}, {"rmfl", true}}).body, "ok");
    // The file may go a little after the answer. f1.txt is checked after this wait, which gives a
    // wrong removal time to show.
    EXPECT_TRUE(pooltest::eventually([&] { return !fs::exists(dir / "f2.txt"); }));
    EXPECT_TRUE(fs::exists(dir / "f1.txt"));
    EXPECT_TRUE(rows().empty());
    // The first delete took the row away, so a second one finds no task.
    EXPECT_EQ(send("POST", "/down/task/del", json{{"tid", "f1"}, {"rmfl", false}}).body, "下载配置失败:未找到任务");
}

TEST_F(DownRoutes, StopRerunAndClears) {
    const fs::path dir = base / "ctl";
    mgr->start();
    ASSERT_EQ(send("PUT", "/down/task", add_body("c1", "a.txt", dir.string())).body, "ok");
    ASSERT_EQ(send("PUT", "/down/task", add_body("c2", "b.txt", dir.string())).body, "ok");
    ASSERT_TRUE(pooltest::eventually([&] { return rows()["c1"]["status"] == 1; }));
    // "ok" means the stop was accepted; the status follows later and is polled for.
    EXPECT_EQ(send("POST", "/down/task/stop", json{{"tid", "c1"}}).body, "ok");
    ASSERT_TRUE(pooltest::eventually([&] { return rows()["c1"]["status"] == 6; }));
    EXPECT_EQ(send("PUT", "/down/taskre", json{{"tid", "c1"}}).body, "ok");
    // A rerun gets a new worker under the same tid, so the count goes from 1 to 2.
    ASSERT_TRUE(pooltest::eventually([&] { return workers.count("c1") == 2 && rows()["c1"]["status"] == 1; }));

    touch(dir / "b.txt");
    // Only c1 has been waited for so far. Without this wait the loop below could run before c2 has
    // a worker, and c2 would never finish.
    ASSERT_TRUE(pooltest::eventually([&] { return workers.count("c2") == 1; }));
    // c1 has two entries here and must keep running, so the loop picks by tid.
    for (const auto& w : workers.made())
        if (w.tid == "c2") w.script->finish(qentutil::io::ok());
    // Until its worker is unregistered a finished task can still be stopped
    // (and so keep its file): wait for that.
    ASSERT_TRUE(pooltest::eventually(
        [&] { return rows()["c2"]["status"] == 5 && rt->block_on(mgr->downer().active_count()) == 1; }));
    // rmfl applies to the finished tasks being cleared, here c2 alone.
    EXPECT_EQ(send("POST", "/down/clears", json{{"rmfl", true}}).body, "ok");
    EXPECT_TRUE(pooltest::eventually([&] { return !fs::exists(dir / "b.txt"); }));
    auto r = rows();
    EXPECT_EQ(r.size(), 1u);
    EXPECT_TRUE(r.contains("c1")) << "a running task is not cleared";
}

}  // namespace
