// The application-service exports: host log lines, file information,
// built-in pictures, threads, and the installer launch.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/fakehost/fixture.hpp"
#include "tests/support/logcap.hpp"
#include "vasklib/src/cpacks/clang_services.hpp"
#include "vasklib/src/utilc.hpp"

namespace {

namespace cl = vasklib::cpacks::clang;
namespace fs = std::filesystem;

// Gives each test an empty directory of its own, named after the process id and the test so that
// parallel runs do not meet. The base SetUp runs first and the base TearDown last, so the host is
// there for as long as the directory is.
class ServicesTest : public fakehost::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        dir_ = fs::temp_directory_path() / ("svc-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        HostTest::TearDown();
    }
    std::string file(const std::string& name, const std::string& content) {
        auto p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    // Runs the whole round trip for a path: asks for the box, copies its text, frees it, then
    // parses the copy. The copy has to be made before the free because the view points into the
    // box.
    static nlohmann::json info(const std::string& path) {
        bytebox box = nullptr;
        EXPECT_EQ(vaskc_file_info_json(path.c_str(), &box), VASKC_OK);
        VaskBytes v{};
        EXPECT_EQ(vaskc_get_bytebox(box, &v), VASKC_OK);
        std::string text(reinterpret_cast<const char*>(v.ptr), v.len);
        vaskc_free_bytebox(box);
        return nlohmann::json::parse(text);
    }
    fs::path dir_;
};

// Code 1 stands for a regular file, 2 for anything else that exists, and 11 for a path that cannot
// be found. Size and extension are reported for code 1 alone.
TEST_F(ServicesTest, FileInfoJson) {
    const std::string plain = file("plain", "12345");
    const std::string targz = file("a.tar.gz", "x");
    const std::string dotfile = file(".bashrc", "");
    const std::string dotbak = file(".bashrc.bak", "yy");
    const std::string trailing = file("name.", "z");
    const std::string cn = file("中文.TXT", "abc");
    // The link is followed for type and size, 5 bytes here, while name and path stay those of the
    // link.
    fs::create_symlink(plain, dir_ / "link");

    struct Case {
        std::string path;
        nlohmann::json want;
    };
    const std::string d = dir_.string();
    // The extension is what follows the last dot, so "a.tar.gz" gives "gz" and "name." gives an
    // empty one. A leading dot alone does not count, so ".bashrc" gets the same placeholder as a
    // name without a dot. A path that ends in ".." or is the root has no final name and gets the
    // bracketed placeholder.
    const std::vector<Case> cases = {
        {plain, {{"code", 1}, {"ext", "unkwon"}, {"size", 5}, {"path", plain}, {"name", "plain"}}},
        {targz, {{"code", 1}, {"ext", "gz"}, {"size", 1}, {"path", targz}, {"name", "a.tar.gz"}}},
        {dotfile, {{"code", 1}, {"ext", "unkwon"}, {"size", 0}, {"path", dotfile}, {"name", ".bashrc"}}},
        {dotbak, {{"code", 1}, {"ext", "bak"}, {"size", 2}, {"path", dotbak}, {"name", ".bashrc.bak"}}},
        {trailing, {{"code", 1}, {"ext", ""}, {"size", 1}, {"path", trailing}, {"name", "name."}}},
        {cn, {{"code", 1}, {"ext", "TXT"}, {"size", 3}, {"path", cn}, {"name", "中文.TXT"}}},
        {d + "/link", {{"code", 1}, {"ext", "unkwon"}, {"size", 5}, {"path", d + "/link"}, {"name", "link"}}},
        {d, {{"code", 2}, {"path", d}, {"name", dir_.filename().string()}}},
        {d + "/", {{"code", 2}, {"path", d + "/"}, {"name", dir_.filename().string()}}},
        {"/", {{"code", 2}, {"path", "/"}, {"name", "<unkwon>"}}},
        {d + "/..", {{"code", 2}, {"path", d + "/.."}, {"name", "<unkwon>"}}},
        {"/dev/null", {{"code", 2}, {"path", "/dev/null"}, {"name", "null"}}},
        {d + "/missing", {{"code", 11}}},
        {"", {{"code", 11}}},
    };
    for (const auto& c : cases) EXPECT_EQ(info(c.path), c.want) << c.path;
    // Compares the raw text too, to show that a missing path yields no other keys.
    EXPECT_EQ(info(d + "/missing").dump(), R"({"code":11})");

    bytebox box = nullptr;
    // A path that is not UTF-8 is refused before a box is made, so the output pointer keeps its
    // null.
    EXPECT_EQ(vaskc_file_info_json("/tmp/\xff\xfe", &box), VASKC_ERR_NULL);
    EXPECT_EQ(box, nullptr);
}

TEST_F(ServicesTest, HostLogLines) {
    testsupport::LogCapture cap({cl::kLogTarget});
    struct Case {
        std::uint32_t level;
        spdlog::level::level_enum want;
    };
    // Levels 0 to 3 map to info, error, debug and warning; a number outside that range falls back
    // to info, up to the largest 32-bit value.
    for (const Case& c : std::vector<Case>{{0, spdlog::level::info},
                                           {1, spdlog::level::err},
                                           {2, spdlog::level::debug},
                                           {3, spdlog::level::warn},
                                           {7, spdlog::level::info},
                                           {0xFFFFFFFFu, spdlog::level::info}}) {
        cap.clear();
        const std::string text = "host says " + std::to_string(c.level) + " 中";
        vaskc_log(c.level, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
        auto lines = cap.lines();
        // Stops here on a wrong count, since the next checks read lines[0].
        ASSERT_EQ(lines.size(), 1u) << c.level;
        EXPECT_EQ(lines[0].level, c.want) << c.level;
        EXPECT_EQ(lines[0].text, text);
        EXPECT_EQ(lines[0].target, cl::kLogTarget);
    }

    cap.clear();
    // The first two bytes of a three-byte character are followed by a space, so the text goes bad
    // after "ok ", at index 3.
    const std::string bad = "ok \xe4\xb8 then";
    vaskc_log(3, reinterpret_cast<const uint8_t*>(bad.data()), static_cast<uint32_t>(bad.size()));
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The fault is logged as an error in place of the message, although level 3 would have made it
    // a warning.
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_TRUE(lines[0].text.starts_with("vaskc_log from_utf8 err:fs=3,err=")) << lines[0].text;
    EXPECT_NE(lines[0].text.find("index 3"), std::string::npos) << lines[0].text;

    cap.clear();
    // Empty text still produces one line.
    vaskc_log(0, reinterpret_cast<const uint8_t*>(""), 0);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].text, "");
}

// valid_up_to is the number of good bytes ahead of the first bad sequence, so it points at the
// start of that sequence and not at the byte that gave it away: "abc" plus a cut character gives
// 3, not 5.
TEST_F(ServicesTest, Utf8Faults) {
    EXPECT_FALSE(cl::utf8_fault("plain 中文 \xf0\x9f\x98\x80").has_value());
    struct Case {
        std::string s;
        std::size_t at;
    };
    for (const Case& c : std::vector<Case>{{"\xff", 0},
                                           {"ab\xc0\xaf", 2},          // overlong
                                           {"a\xed\xa0\x80", 1},       // surrogate
                                           {"\xf4\x90\x80\x80", 0},    // past U+10FFFF
                                           {"abc\xe4\xb8", 3},         // cut short
                                           {"x\x80", 1}}) {
        auto f = cl::utf8_fault(c.s);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->valid_up_to, c.at);
    }
}

// Bad bytes turn into U+FFFD. A cut but so far correct sequence becomes a single mark, while bytes
// that cannot start or continue a character get one mark each.
TEST_F(ServicesTest, LossyArgumentText) {
    struct Case {
        std::string in, out;
    };
    const std::string R = "\xEF\xBF\xBD";
    // The surrogate gives three marks because 0xED may not be followed by 0xA0, which leaves the
    // two later bytes as strays. The literal with 0xFF is split in two so that the "b" is not read
    // as another hex digit.
    for (const Case& c : std::vector<Case>{{"plain", "plain"},
                                           {"中文", "中文"},
                                           {"a\xff" "b", "a" + R + "b"},
                                           {"a\xe4\xb8z", "a" + R + "z"},   // two bytes of a three-byte form
                                           {"\xe4\xb8", R},                  // cut at the end
                                           {"\xc0\xaf", R + R},              // overlong: each byte bad
                                           {"\xed\xa0\x80x", R + R + R + "x"}}) {  // surrogate
        EXPECT_EQ(cl::utf8_lossy(c.in), c.out) << c.in;
    }
    auto args = cl::process_args();
    ASSERT_FALSE(args.empty());
    // Depends on the name of the test binary, so renaming the build target breaks this check.
    EXPECT_NE(args[0].find("clang_services_test"), std::string::npos) << args[0];
}

// Width and height from the first baseline frame header of a JPEG.
std::optional<std::pair<int, int>> jpeg_size(const VaskBytes& v) {
    // A JPEG starts with the bytes FF D8; segments follow from offset 2.
    if (v.len < 4 || v.ptr[0] != 0xFF || v.ptr[1] != 0xD8) return std::nullopt;
    std::size_t i = 2;
    // The furthest byte read in the loop is i + 9, so this bound keeps each access inside the
    // data.
    while (i + 9 < v.len) {
        if (v.ptr[i] != 0xFF) return std::nullopt;
        const std::uint8_t marker = v.ptr[i + 1];
        // Big-endian length that counts its own two bytes but not the two marker bytes.
        const std::size_t seglen = (v.ptr[i + 2] << 8) | v.ptr[i + 3];
        if (marker == 0xC0) {
            if (v.ptr[i + 9] != 3) return std::nullopt;  // components
            // Width is stored after height, both big-endian. A width of 688 is the bytes 02 B0: 2
            // * 256 + 176.
            return std::make_pair((v.ptr[i + 7] << 8) | v.ptr[i + 8], (v.ptr[i + 5] << 8) | v.ptr[i + 6]);
        }
        // C4, C8 and CC lie in the same range but are not frame headers, so they are skipped like
        // other segments.
        if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            return std::nullopt;  // not baseline
        }
        // A segment at offset 2 with length 16 puts the next marker at 2 + 2 + 16 = 20.
        i += 2 + seglen;
    }
    return std::nullopt;
}

TEST_F(ServicesTest, BuiltInPictures) {
    VaskBytes splash{}, drop{};
    ASSERT_EQ(vaskc_img_bytes(1, &splash), VASKC_OK);
    ASSERT_EQ(vaskc_img_bytes(2, &drop), VASKC_OK);
    EXPECT_EQ(jpeg_size(splash), std::make_optional(std::make_pair(688, 464)));
    EXPECT_EQ(jpeg_size(drop), std::make_optional(std::make_pair(500, 650)));
    // FF D9 is the end-of-image marker, so the data is not cut short.
    EXPECT_EQ(splash.ptr[splash.len - 2], 0xFF);
    EXPECT_EQ(splash.ptr[splash.len - 1], 0xD9);

    VaskBytes again{};
    ASSERT_EQ(vaskc_img_bytes(1, &again), VASKC_OK);
    EXPECT_EQ(again.ptr, splash.ptr) << "views into constant data";

    for (std::uint32_t kind : {0u, 3u, 255u}) {
        // The preset length 77 shows that an unknown picture number leaves the output struct
        // alone.
        VaskBytes untouched{reinterpret_cast<const uint8_t*>("x"), 77};
        EXPECT_EQ(vaskc_img_bytes(kind, &untouched), VASKC_ERR_NULL);
        EXPECT_EQ(untouched.len, 77u);
    }
}

TEST_F(ServicesTest, ThreadsAndSleep) {
    // The callback is a plain function pointer and cannot capture, so it shares state through
    // statics. They also outlive the test, which matters if the thread runs late.
    static std::atomic<int> ran{0};
    static std::atomic<bool> other_thread{false};
    static std::thread::id caller;
    static int five = 5;
    caller = std::this_thread::get_id();
    ran = 0;
    vaskc_thread_start(
        [](void* arg) {
            other_thread = std::this_thread::get_id() != caller;
            // Stored last on purpose: once the waiting loop sees a value other than 0,
            // other_thread has been set too.
            ran = *static_cast<int*>(arg);
        },
        &five);  // static: the thread is never joined
    // Polls for up to 500 * 10 ms, about 5 seconds, and leaves early once the callback has run.
    for (int i = 0; i < 500 && ran.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ran.load(), 5);
    EXPECT_TRUE(other_thread.load());

    const auto t0 = std::chrono::steady_clock::now();
    vaskc_thread_sleep_ms(1500);
    // Checks a lower bound alone, since a loaded machine may wake the thread later.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}

// The variable is read again on each call. Unset and empty both mean off.
TEST_F(ServicesTest, DebugSwitch) {
    ::unsetenv("QENT_VORLIX_APP_DEBUG");
    EXPECT_FALSE(vaskc_app_debug());
    ::setenv("QENT_VORLIX_APP_DEBUG", "", 1);
    EXPECT_FALSE(vaskc_app_debug());
    ::setenv("QENT_VORLIX_APP_DEBUG", "1", 1);
    EXPECT_TRUE(vaskc_app_debug());
    ::unsetenv("QENT_VORLIX_APP_DEBUG");
}

TEST_F(ServicesTest, InstallerLaunchFromTheProgramFolder) {
    testsupport::LogCapture cap({cl::kLogTarget});
    // The fake host records the shell call in place of starting a program.
    vaskc_exec_webview2_setup();
    auto rec = fh().records(fakehost::Cb::ExecShell);
    ASSERT_EQ(rec.size(), 1u);
    ASSERT_EQ(rec[0].texts.size(), 4u);
    EXPECT_EQ(rec[0].texts[0], "open");
    // The installer is looked up beside the running executable, not in the current directory.
    const std::string want = (fs::read_symlink("/proc/self/exe").parent_path() / cl::kWebview2SetupFile).string();
    EXPECT_EQ(rec[0].texts[1], want);
    // The two remaining shell arguments must be absent, which is not the same as empty text.
    EXPECT_FALSE(rec[0].texts[2].has_value());
    EXPECT_FALSE(rec[0].texts[3].has_value());
    EXPECT_EQ(cap.count("vaskc_exec_webview2_setup: setupth=\"" + want + "\""), 1u);
}

TEST_F(ServicesTest, PageLoadHandsOverTheCommandLine) {
    fh().ui_run([] { cl::webmain_onvueload({"/opt/tovaro/tovaro", "--open", "中文"}); });
    // The message is posted, so the test waits for its arrival before it reads the list.
    ASSERT_TRUE(fh().wait_delivered(1, std::chrono::seconds(10)));
    auto got = fh().delivered(QENT_WM_SEND_WEB2MSG);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].posted);
    EXPECT_EQ(got[0].wparam, static_cast<std::uint64_t>(QENT_WEB2MSG_APP_ARGS));
    ASSERT_TRUE(got[0].box_text.has_value());
    auto payload = nlohmann::json::parse(*got[0].box_text);
    EXPECT_EQ(payload.at("code"), "1");
    // This field is a string that itself holds a JSON array, so a receiver has to parse it a
    // second time.
    EXPECT_EQ(payload.at("datas"), R"(["/opt/tovaro/tovaro","--open","中文"])");

    // The export itself, with only the program path, sends nothing.
    fh().ui_run([] { vaskc_webmain_onvueload(); });
    fh().ui_flush();
    // The list still holds the first message. A second one appears just when this test binary was
    // itself started with arguments, for example a test filter.
    EXPECT_EQ(fh().delivered(QENT_WM_SEND_WEB2MSG).size(), cl::process_args().size() >= 2 ? 2u : 1u);
}

TEST_F(ServicesTest, PageLoadFailureIsOnlyLogged) {
    auto& t = vasklib::utilc::tuning();
    // The tuning is shared by the whole process, so a copy is kept and put back after the call;
    // otherwise later tests would run with these short times.
    const auto saved = t;
    // With 50 ms steps, 300 ms leaves room for about six tries before the send gives up.
    t.main_timeout = std::chrono::milliseconds(300);
    t.retry_step = std::chrono::milliseconds(50);
    testsupport::LogCapture cap({cl::kLogTarget});
    // With no main web view the message has no receiver, so the send runs into its timeout.
    fh().set_main_web(false);
    fh().ui_run([] { cl::webmain_onvueload({"prog", "arg"}); });
    t = saved;
    EXPECT_EQ(cap.count("vaskc_webmain_onvueload err:sendmsg time out"), 1u);
    EXPECT_TRUE(fh().delivered(QENT_WM_SEND_WEB2MSG).empty());
}

}  // namespace
