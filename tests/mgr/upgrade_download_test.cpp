// The package download against the stand-in (resume, 416, the failures that
// keep or delete the partial file), and the updater's download, unpacking and
// launch through the Upgrader.
#include <sys/stat.h>

#include "tests/mgr/upgrade_fixture.hpp"
#include "tests/support/logcap.hpp"

namespace {

using namespace upgradetest;
namespace PT = up::pkgdown_texts;
namespace T = up::texts;

// Makes content that is the same on each run, so slices and prefixes can be compared. Byte 1 is
// 131 and byte 7 is 917 + 1 = 918, cut to 150. The i / 7 term stretches the repeat from 256 bytes
// to 896, so data resumed at a wrong offset seldom matches.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

class UpgradeDownload : public UpgradeFixture {
protected:
    // Size is separate from content so a test can announce a wrong size or none (0). The address
    // carries a query so that a test can check it stays out of the log.
    up::AppVersionCheckFileInfo info_for(const std::string& name, const std::string& content, std::uint64_t size) {
        const std::string sha = put_package(name, content);
        return {"bin", sha, size, standin_->base() + "/pkg/" + name + "?sig=secret", std::nullopt};
    }
    // Calls the download function directly, without an Upgrader, so a test controls the descriptor
    // and the target file.
    qentutil::io::Result<void> download(const up::AppVersionCheckFileInfo& info, const fs::path& to,
                                        up::DownProgress* progress = nullptr) {
        return run(up::download_dev_file(mgr_ctx_, info, to, progress));
    }
    // Lists the Range header of each request for the package in order, with "-" for a request
    // without one; this shows where a download resumed and where it started over.
    std::vector<std::string> ranges(const std::string& name) {
        std::vector<std::string> out;
        for (auto& r : standin_->log_for("/pkg/" + name)) {
            auto& h = r["headers"];
            out.push_back(h.contains("range") ? h["range"].get<std::string>() : std::string("-"));
        }
        return out;
    }
    // The base SetUp has to run first, since it provides the work_ folder used for the target.
    void SetUp() override {
        UpgradeFixture::SetUp();
        target_ = work_->path() / "dl" / "pkg.bin";
    }
    fs::path target_;
};

TEST_F(UpgradeDownload, ResumesAPartialFileAndReportsProgress) {
    const std::string body = pattern(300000);
    auto info = info_for("a.bin", body, body.size());
    // The first 1000 bytes are right, so only the rest is asked for, with "bytes=1000-", and the
    // server answers 206.
    write_file(target_, body.substr(0, 1000));
    up::DownProgress progress;
    testsupport::LogCapture logs({up::LOG_TARGET});
    auto r = download(info, target_, &progress);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(read_file(target_), body);
    EXPECT_EQ(ranges("a.bin"), std::vector<std::string>{"bytes=1000-"});
    auto g = progress.blocking_lock();
    // Both numbers are the full 300000: the 1000 bytes already on disk count as progress, so a
    // resumed download does not end short of its total.
    EXPECT_EQ(*g, (up::DowningInfo{false, 300000, 300000}));
    EXPECT_EQ(logs.count("sig=secret"), 0u) << "the address's query is not logged";
    EXPECT_EQ(logs.count("offset=1000, status=206"), 1u);
}

TEST_F(UpgradeDownload, FailureTable) {
    const std::string body = pattern(100000);
    const std::string name = "f.bin";
    // An empty err in a case matches any message, for failures whose wording comes from the
    // network layer.
    struct Case {
        const char* what;
        nlohmann::json fault;
        std::string err;        // fragment of the error
        bool file_left;         // a partial file stays for the next attempt
    };
    // Only the broken connection leaves its file, since the bytes received so far are still good.
    // Where a SHA-1 is missing or wrong the content cannot be relied on, and resuming from it
    // would carry the error along.
    const std::vector<Case> cases = {
        {"no sha1 header", {{"kind", "header"}, {"name", "x-file-sha1"}, {"value", nullptr}},
         std::string(PT::SHA1_HEADER_MISSING), false},
        {"other sha1 header", {{"kind", "header"}, {"name", "x-file-sha1"}, {"value", std::string(40, 'c')}},
         std::string(PT::SHA1_HEADER_MISMATCH), false},
        {"body ends early", {{"kind", "close"}, {"after", 40000}}, "", true},
        {"corrupted body", {{"kind", "corrupt"}, {"at", 50000}}, "sha1 match err,", false},
    };
    auto info = info_for(name, body, body.size());
    for (const auto& c : cases) {
        // Each case begins without a local file, so a result cannot come from what the case before
        // left behind.
        fs::remove(target_);
        standin_->clear_faults();
        nlohmann::json f = c.fault;
        f["path"] = "/pkg/" + name;
        standin_->fault(f);
        auto r = download(info, target_);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().msg.find(c.err), std::string::npos) << c.what << ": " << r.error().msg;
        // An empty file counts as none, as there is nothing to resume from.
        EXPECT_EQ(fs::exists(target_) && fs::file_size(target_) > 0, c.file_left) << c.what << ": " << r.error().msg;
        if (c.file_left) {
            // The next attempt resumes from what is there.
            const auto have = fs::file_size(target_);
            auto again = download(info, target_);
            ASSERT_TRUE(again) << c.what << ": " << again.error().msg;
            EXPECT_EQ(read_file(target_), body) << c.what;
            EXPECT_EQ(ranges(name).back(), "bytes=" + std::to_string(have) + "-") << c.what;
        }
    }

    // A local file longer than announced is dropped and fetched whole.
    standin_->clear_faults();
    // 100004 bytes on disk against 100000 announced. No resume is possible, so the request goes
    // out without a Range, seen as "-" below.
    write_file(target_, body + "tail");
    auto r = download(info, target_);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(read_file(target_), body);
    EXPECT_EQ(ranges(name).back(), "-");

    // A size other than announced is refused before any byte is written.
    fs::remove(target_);
    auto wrong = info;
    wrong.size = body.size() + 1;
    auto w = download(wrong, target_);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().msg, "upgrade file size header mismatch: expected=100001,actual=100000");
}

TEST_F(UpgradeDownload, RangeNotSatisfiableAgainstTheFilePresent) {
    testsupport::LogCapture logs({up::LOG_TARGET});
    const std::string body = pattern(20000);
    // With no size announced, the length on disk cannot be judged beforehand, so the download has
    // to ask from the end of the file and deal with the 416.
    auto info = info_for("w.bin", body, 0);  // no size announced

    // The whole file is here: 416, then a plain request tells the total and
    // the local SHA-1 decides; its body is not read.
    write_file(target_, body);
    auto r = download(info, target_);
    ASSERT_TRUE(r) << r.error().msg;
    // The file has 20000 bytes, so the first request starts just past the server's last byte.
    EXPECT_EQ(ranges("w.bin"), (std::vector<std::string>{"bytes=20000-", "-"}));
    EXPECT_EQ(logs.count("upgrade download completed from local file after 416"), 1u);
    EXPECT_EQ(read_file(target_), body);

    // A local file longer than the server's: restarted from 0.
    write_file(target_, body + "more");
    // Here the offset is 20004 against a total of 20000: the file cannot be a prefix of the
    // package and is not worth hashing.
    auto r2 = download(info, target_);
    ASSERT_TRUE(r2) << r2.error().msg;
    EXPECT_EQ(read_file(target_), body);
    EXPECT_EQ(logs.count("upgrade download local offset is beyond server file, restarting"), 1u);

    // Same length, other bytes: fetched again from 0.
    std::string other = body;
    // One flipped bit keeps the length equal, so only the SHA-1 can tell the files apart.
    other[5] ^= 1;
    write_file(target_, other);
    auto r3 = download(info, target_);
    ASSERT_TRUE(r3) << r3.error().msg;
    EXPECT_EQ(read_file(target_), body);
    EXPECT_EQ(logs.count("upgrade download 416 local file mismatch, restarting"), 1u);

    // A 416 without its total is an error.
    standin_->fault({{"kind", "header"}, {"path", "/pkg/w.bin"}, {"name", "Content-Range"}, {"value", nullptr}});
    // The file is complete after the previous step, so this request again starts at 20000 and gets
    // the 416, this time without the total needed to compare.
    auto r4 = download(info, target_);
    ASSERT_FALSE(r4);
    EXPECT_EQ(r4.error().msg, PT::MISSING_RANGE_416);
}

TEST_F(UpgradeDownload, UpdaterIsLaunchedOnlyOnceVerifiedAndFromItsUnpackFolder) {
    // The archive mixes a folder entry, the program, and an entry that would land beside the
    // unpack folder, in temps, if its name were followed.
    const std::string zip = zip_text({{"bin/", "", true}, {"main.exe", "#!/bin/sh\n"}, {"../evil.exe", "x"}});
    const std::string sha = put_package("up.zip", zip);
    standin_->offer({{"app", {{"file", "up.zip"}}}, {"ui", nullptr}, {"mustup", false}});
    auto u = make();

    auto early = u.execute_app_updater(rt_);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().msg, T::NOT_DOWNLOADED) << "nothing announced";

    run(u.check_app_version());
    ASSERT_TRUE(u.last_app_file());
    auto before = u.execute_app_updater(rt_);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().msg, T::NOT_DOWNLOADED) << "announced but not downloaded";

    // A file already at the package's place that is not the package does not
    // count as downloaded: it is replaced.
    write_file(up::package_path(data_, *u.last_app_file()), "planted");
    write_file(up::unpack_dir(data_, *u.last_app_file()) / "main.exe", "planted");
    // Neither planted file has been verified by a download in this run, so their presence alone
    // must not allow a launch.
    EXPECT_FALSE(u.execute_app_updater(rt_));

    // Success only means that the download was started; its outcome shows in the files, the
    // progress or the log.
    ASSERT_TRUE(run(u.start_down()));
    // The download runs detached and marks itself running only once it has
    // begun, so wait for its last step (the unpacked program, in place of the
    // planted one) before idleness.
    const fs::path program = data_ / "temps" / sha / "main.exe";
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (read_file(program) != "#!/bin/sh\n" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(wait_idle(u));
    auto info = run(u.downinfo());
    EXPECT_EQ(info, (up::DowningInfo{false, static_cast<std::int64_t>(zip.size()), static_cast<std::int64_t>(zip.size())}));
    EXPECT_EQ(read_file(program), "#!/bin/sh\n");
    // The entry with the parent step is not written outside, and the rest of the archive is still
    // unpacked.
    EXPECT_FALSE(fs::exists(data_ / "temps" / "evil.exe"));

    auto ok = u.execute_app_updater(rt_);
    ASSERT_TRUE(ok) << ok.error().msg;
    {
        std::lock_guard lk(calls_->mu);
        ASSERT_EQ(calls_->shells.size(), 1u);
        EXPECT_EQ(calls_->shells[0].verb, "open");
        // For a zip the shell gets the unpacked main.exe, not the archive.
        EXPECT_EQ(calls_->shells[0].file, program.string());
        EXPECT_EQ(calls_->shells[0].params, (work_->path() / "bin" / "tovaro").string());
    }
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    // The mask drops the file type bits. The owner needs the execute bit to launch the program,
    // and nobody else gets access.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A shell that fails, and a program that has gone.
    calls_->shell_rc = -1;
    auto failed = u.execute_app_updater(rt_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().msg, T::EXEC_FAILED);
    // The package itself is still there and verified, so the answer is that the program is
    // missing, not that nothing was downloaded.
    fs::remove(program);
    auto gone = u.execute_app_updater(rt_);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().msg, T::NO_PROGRAM);
}

TEST_F(UpgradeDownload, OneDownloadAtATimeAndNoLaunchWhileItRuns) {
    testsupport::LogCapture logs({up::LOG_TARGET});
    const std::string body = pattern(400000);
    put_package("slow.exe", body);
    standin_->offer({{"app", {{"file", "slow.exe"}}}, {"ui", nullptr}, {"mustup", false}});
    // The throttle stretches the download so the calls in between reach it while it is running.
    standin_->fault({{"kind", "throttle"}, {"path", "/pkg/slow.exe"}, {"rate", 200000}});
    auto u = make();
    run(u.check_app_version());
    ASSERT_TRUE(run(u.start_down()));
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!run(u.is_downloading()) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    // Without this check the next calls could pass or fail for the wrong reason, with the download
    // not yet begun.
    ASSERT_TRUE(run(u.is_downloading()));
    auto second = run(u.start_down());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().msg, T::IS_START);
    auto during = u.execute_app_updater(rt_);
    ASSERT_FALSE(during);
    // A running download gives the same answer as none, since the file is not verified until it
    // ends.
    EXPECT_EQ(during.error().msg, T::NOT_DOWNLOADED);
    ASSERT_TRUE(wait_idle(u));
    // The refused second start must not have sent a request of its own.
    EXPECT_EQ(standin_->log_for("/pkg/slow.exe").size(), 1u);
    auto ok = u.execute_app_updater(rt_);
    ASSERT_TRUE(ok) << ok.error().msg;
    std::lock_guard lk(calls_->mu);
    // A package that is no zip is launched from the place it was downloaded to, with no unpack
    // folder involved.
    EXPECT_EQ(calls_->shells.at(0).file, up::package_path(data_, *u.last_app_file()).string());
}

TEST_F(UpgradeDownload, DownloadWithoutAnnouncementIsLogged) {
    testsupport::LogCapture logs({up::LOG_TARGET});
    auto u = make();
    // Starting succeeds even with nothing announced; the error arises in the detached part and
    // reaches only the log.
    ASSERT_TRUE(run(u.start_down()));
    ASSERT_TRUE(wait_idle(u));
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The wait for idleness can return before the detached part has begun, so the log line is what
    // is waited for.
    while (logs.count("download_app_updater err:where are you from") == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(logs.count("download_app_updater err:where are you from"), 1u);
}

}  // namespace
