// The version-check records, the package descriptor check, the package's
// file names, the dialog address and the checks of a package download answer.
#include <gtest/gtest.h>

#include "vasklib/src/entity/jsonrec.hpp"
#include "vasklib/src/mgr/upgrader.hpp"

namespace {

namespace up = vasklib::mgr::upgrader;
namespace jr = vasklib::entity::jsonrec;
namespace T = up::pkgdown_texts;
using vasklib::https::CliResponse;

// Pins the updater's value rules by calling its functions directly, with no service running and no
// package on disk. desc() builds a descriptor that passes the check, and tests vary single fields
// to see it refused or to see which paths and dialog address result. answer() builds the HTTP
// reply handed to the download validation. The two larger tests are tables whose rows carry a
// label, printed when a row fails. kSha feeds both the inputs and the expected texts, so they
// change together.
const std::string kSha(40, 'a');

up::AppVersionCheckFileInfo desc(std::string extion = "exe", std::optional<std::string> zipexes = std::nullopt) {
    return {extion, kSha, 10, "https://cdn.test/p?sig=1", std::move(zipexes)};
}

TEST(UpgradeRecords, RequestIsWrittenInOrderWithNullUisha1) {
    up::AppVersionCheckReqInfo req;
    // The whole text is compared, so key order counts too. The version numbers are the record's
    // defaults; changing them means changing both expected strings. An unset uisha1 is written as
    // null, not left out.
    EXPECT_EQ(jr::serialize(req), R"({"types":1,"major":0,"minor":4,"patch":15,"uisha1":null})");
    req.uisha1 = kSha;
    EXPECT_EQ(jr::serialize(req), R"({"types":1,"major":0,"minor":4,"patch":15,"uisha1":")" + kSha + R"("})");
    EXPECT_EQ(jr::serialize(up::DowningInfo{}), R"({"run":false,"len":0,"size":0})");
}

TEST(UpgradeRecords, ReplyReadsObjectsArraysAndRefusesMissingOrRepeatedKeys) {
    // The unknown key "x" is ignored, an absent zipexes reads as empty, and a null ui_file does
    // too.
    auto obj = jr::deserialize<up::AppVersionCheckResInfo>(
        R"({"app_mustup":true,"x":1,"app_file":{"extion":"zip","sha1s":"ab","size":3,"download_url":"u"},"ui_file":null})");
    ASSERT_TRUE(obj) << obj.error().msg;
    EXPECT_TRUE(obj->app_mustup);
    ASSERT_TRUE(obj->app_file);
    EXPECT_EQ(obj->app_file->size, 3u);
    EXPECT_FALSE(obj->app_file->zipexes);
    EXPECT_FALSE(obj->ui_file);

    // The same record as an array: values are taken by position, so the order of the fields is
    // part of the format. The fifth inner value lands in zipexes.
    auto arr = jr::deserialize<up::AppVersionCheckResInfo>(R"([false,["zip","ab",3,"u","run.exe"],null])");
    ASSERT_TRUE(arr) << arr.error().msg;
    EXPECT_EQ(arr->app_file->zipexes, "run.exe");

    auto missing = jr::deserialize<up::AppVersionCheckResInfo>(R"({"app_file":null})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().msg.find("missing field `app_mustup`"), std::string::npos) << missing.error().msg;
    // A repeated key is an error; neither true nor false wins silently.
    auto twice = jr::deserialize<up::AppVersionCheckResInfo>(R"({"app_mustup":true,"app_mustup":false})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().msg.find("duplicate field `app_mustup`"), std::string::npos) << twice.error().msg;
}

TEST(UpgradeRecords, DescriptorCheckRefusesTextsThatAreNoSafeFileNames) {
    struct Case {
        const char* what;
        up::AppVersionCheckFileInfo d;
        bool ok;
    };
    auto with_sha = [](std::string s) {
        auto d = desc();
        d.sha1s = std::move(s);
        return d;
    };
    // These three texts become parts of paths under temps, so separators and climbing parts have
    // to be refused. The row with 39 letters and a slash has the full length of 40, so a length
    // check alone would let it through.
    const std::vector<Case> cases = {
        {"plain", desc(), true},
        {"upper-case sha1", with_sha(std::string(40, 'F')), true},
        {"dotted zip", desc(".zip", "bin/run.exe"), true},
        {"no extion", desc(""), true},
        {"short sha1", with_sha("abc"), false},
        {"sha1 with a slash", with_sha(std::string(39, 'a') + "/"), false},
        {"sha1 climbing out", with_sha("../../../../../../../../../../../../../x"), false},
        {"extion with a slash", desc("zip/../x"), false},
        {"extion with a backslash", desc("zip\\x"), false},
        {"zipexes climbing out", desc("zip", "../run.exe"), false},
        {"zipexes absolute", desc("zip", "/bin/sh"), false},
    };
    for (const auto& c : cases) {
        auto r = up::check_file_info(c.d);
        EXPECT_EQ(r.ok(), c.ok) << c.what;
        if (!r) {
            // Each refusal must carry this one kind, whichever field caused it.
            EXPECT_EQ(r.error().kind, qentutil::io::ErrorKind::InvalidData) << c.what;
        }
    }
}

TEST(UpgradeRecords, PackageFilesUnderTemps) {
    const std::filesystem::path data = "/d";
    // Dots are dropped wherever they stand and one is put before the result: ".z.ip" becomes "zip"
    // and the file ends in ".zip".
    EXPECT_EQ(up::package_path(data, desc(".z.ip")), "/d/temps/" + kSha + ".zip");
    EXPECT_TRUE(up::is_zipped(desc(".zip")));
    // For a zipped package the program lies in a folder named by the SHA-1. An absent zipexes and
    // an empty one both fall back to main.exe.
    EXPECT_EQ(up::launch_path(data, desc(".zip")), "/d/temps/" + kSha + "/main.exe");
    EXPECT_EQ(up::launch_path(data, desc("zip", "")), "/d/temps/" + kSha + "/main.exe");
    EXPECT_EQ(up::launch_path(data, desc("zip", "bin/up.exe")), "/d/temps/" + kSha + "/bin/up.exe");
    EXPECT_FALSE(up::is_zipped(desc("exe")));
    // Without a ZIP there is nothing to unpack, so the package file itself is launched.
    EXPECT_EQ(up::launch_path(data, desc("exe")), "/d/temps/" + kSha + ".exe");
}

TEST(UpgradeRecords, DialogAddressEncodesItsValues) {
    up::UpgraderEnv env;
    env.datapath = "/d";
    env.local_ui_base = "http://ui.test";
    up::Upgrader u(qentutil::Context::background(), env);
    auto d = desc("z ip&x");
    // The space turns into %20 and the ampersand into %26; left raw, the ampersand would end the
    // extion value and begin another parameter.
    EXPECT_EQ(u.dialog_url(true, d, false),
              "http://ui.test/dlg/upgrader?mustup=true&sha1s=" + kSha + "&extion=z%20ip%26x&uninsex=false");
    // Letters, digits and "-._~" stay as they are. The slash is encoded as well, and é gives two
    // groups because it is two bytes in UTF-8.
    EXPECT_EQ(up::percent_encode("aZ09-._~/é"), "aZ09-._~%2F%C3%A9");
}

CliResponse answer(unsigned status, std::vector<std::pair<std::string, std::string>> headers) {
    CliResponse r;
    r.status = status;
    for (auto& [k, v] : headers) r.headers.insert(k, v);
    return r;
}

TEST(UpgradeRecords, DownloadAnswerValidation) {
    const std::string sha = kSha;
    const std::string upper(40, 'A');
    struct Case {
        const char* what;
        CliResponse res;
        std::uint64_t offset;
        std::uint64_t expected;
        std::optional<std::uint64_t> total;  // none: fails with err
        std::string err;
    };
    std::vector<Case> cases;
    cases.push_back({"whole file", answer(200, {{"x-file-sha1", sha}, {"content-length", "10"}}), 0, 10, 10, ""});
    // An expected size of 0 means unknown, so the content length of 7 is taken as the total. The
    // SHA-1 is compared without regard to case.
    cases.push_back({"sha1 in other case, size unknown",
                     answer(200, {{"x-file-sha1", upper}, {"content-length", "7"}}), 0, 0, 7, ""});
    // Bytes 1000 to 9999 are 9000 bytes, matching the content length, and they start at the offset
    // asked for. The total returned is the 10000 after the slash, not the length of this part.
    cases.push_back({"resumed",
                     answer(206, {{"x-file-sha1", sha}, {"content-length", "9000"}, {"content-range", "bytes 1000-9999/10000"}}),
                     1000, 10000, 10000, ""});
    // A non-zero offset demands 206: a 200 body starts at byte 0 and would not fit behind the 4
    // bytes already held.
    cases.push_back({"200 to a range", answer(200, {{"x-file-sha1", sha}, {"content-length", "10"}}), 4, 10,
                     std::nullopt, "download_dev_file http status err:expected=206 Partial Content,actual=200 OK"});
    cases.push_back({"206 without a range", answer(206, {{"x-file-sha1", sha}, {"content-length", "10"}}), 0, 10,
                     std::nullopt, "download_dev_file http status err:expected=200 OK,actual=206 Partial Content"});
    cases.push_back({"no sha1", answer(200, {{"content-length", "10"}}), 0, 10, std::nullopt,
                     std::string(T::SHA1_HEADER_MISSING)});
    cases.push_back({"other sha1", answer(200, {{"x-file-sha1", std::string(40, 'b')}, {"content-length", "10"}}), 0,
                     10, std::nullopt, std::string(T::SHA1_HEADER_MISMATCH)});
    cases.push_back({"no length", answer(200, {{"x-file-sha1", sha}}), 0, 10, std::nullopt,
                     std::string(T::LENGTH_MISSING)});
    // Length and range agree here (1 to 9 is 9 bytes); only the start differs from the requested
    // offset 2.
    cases.push_back({"range from elsewhere",
                     answer(206, {{"x-file-sha1", sha}, {"content-length", "9"}, {"content-range", "bytes 1-9/10"}}), 2,
                     10, std::nullopt, std::string(T::RANGE_MISMATCH)});
    // The start is right, but 2 to 9 is 8 bytes while the body announces 5.
    cases.push_back({"range longer than the body",
                     answer(206, {{"x-file-sha1", sha}, {"content-length", "5"}, {"content-range", "bytes 2-9/10"}}), 2,
                     10, std::nullopt, std::string(T::RANGE_MISMATCH)});
    cases.push_back({"size other than announced", answer(200, {{"x-file-sha1", sha}, {"content-length", "11"}}), 0,
                     10, std::nullopt, "upgrade file size header mismatch: expected=10,actual=11"});
    for (auto& c : cases) {
        auto r = up::validate_upgrade_response(c.res, c.offset, c.expected, sha);
        if (c.total) {
            // ASSERT leaves the whole test, so rows after a failing one are not run.
            ASSERT_TRUE(r) << c.what << ": " << r.error().msg;
            EXPECT_EQ(*r, *c.total) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().msg, c.err) << c.what;
        }
    }
}

TEST(UpgradeRecords, LoggedAddressesLoseTheirQuery) {
    // The query can carry a signature, as it does here, so it must not reach a log; the next line
    // shows a fragment being cut too.
    EXPECT_EQ(up::loggable_url("https://cdn.test/p/a.zip?sig=secret&e=1"), "https://cdn.test/p/a.zip");
    EXPECT_EQ(up::loggable_url("https://cdn.test/p#frag"), "https://cdn.test/p");
    EXPECT_EQ(up::loggable_url("https://cdn.test/p"), "https://cdn.test/p");
}

}  // namespace
