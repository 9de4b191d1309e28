// The four upload calls against the cloud stand-in (its request log shows
// the wire form; its status faults give the odd replies), and the records'
// JSON forms.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "tests/support/envguard.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/standin.hpp"
#include "vasklib/src/https.hpp"
#include "vasklib/src/https/httpcli/newconn.hpp"
#include "vasklib/src/mgr/uploadreq.hpp"
#include "vasklib/src/utils/files.hpp"

namespace {

namespace ts = vask::testsupport;
namespace ut = vasklib::mgr::uploadit;
namespace hc = vasklib::https::httpcli;
namespace jr = vasklib::entity::jsonrec;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;
using vasklib::route::bean::UpcheckReqInfo;

// Hex SHA-1 of the whole content, the form in which the check calls take it.
std::string sha1_of(const std::string& s) {
    vasklib::utils::Sha1 h;
    h.update(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    return h.finish_hex();
}

// Sends the bytes in pieces of 7000, so 50000 bytes go as seven full pieces and one of 1000. Empty
// input sends nothing, and dropping tx at the end closes the body. The parameters are taken by
// value because the coroutine runs detached and must own them.
asio::awaitable<void> feed(hc::ReqBodySender tx, std::string bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += 7000)
        if (!co_await tx.send(bytes.substr(at, 7000))) co_return;
}

// The bytes as the body of one upload call, in pieces.
asio::awaitable<Result<ut::UploadChunkOutcome>> put(UpcheckReqInfo info,
                                                    std::optional<std::string> slv,
                                                    std::string bytes, std::uint64_t offset) {
    // The channel joins the feeder to do_upload. Both run at the same time, so the body need not
    // fit into the channel at once.
    auto [tx, rx] = hc::make_channel<hc::ReqChunk>(co_await asio::this_coro::executor, 4);
    // Nobody waits for the feeder. When the upload ends early and a send reports false, it returns
    // by itself.
    asio::co_spawn(co_await asio::this_coro::executor, feed(std::move(tx), std::move(bytes)),
                   asio::detached);
    co_return co_await ut::do_upload(std::move(info), std::move(slv), std::move(rx), offset);
}

class UploadRequests : public ::testing::Test {
  protected:
    UploadRequests() : standin_(work_.path() / "root", work_.path()) {
        hc::EstablishOptions o;
        o.resolver = ts::loopback;
        cli_ = hc::Client::create(root_, rt_.executor(), hc::make_establish(std::move(o)));
        // A local copy, so that the installed function holds its own reference to the client and
        // not a pointer to the fixture.
        auto cli = cli_;
        // The services are global to the process; the token given here is the one that shows up as
        // "Bearer devtok" in the log.
        vasklib::https::install_services(vasklib::https::Services{
            [cli] { return cli; }, [] { return Result<std::string>(std::string("devtok")); }});
        file_ = work_.path() / "up.bin";
        content_.resize(50000);
        // i * 31 alone repeats every 256 bytes; adding i / 7 shifts the pattern, so bytes stored
        // at a wrong offset would change the digest.
        for (std::size_t i = 0; i < content_.size(); ++i)
            content_[i] = static_cast<char>(i * 31 + i / 7);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a request is made for it.
        std::ofstream(file_, std::ios::binary) << content_;
        auto rec = jr::deserialize<UpcheckReqInfo>(standin_.upreq(file_, standin_.base()).dump());
        EXPECT_TRUE(rec) << rec.error().msg;
        info_ = *rec;
    }
    // The global services go first, since they hold a reference to the client; after that the
    // client's context is cancelled while its runtime still exists.
    ~UploadRequests() override {
        vasklib::https::install_services({});
        root_.cancel();
    }

    // Makes the next answer of the path this status and body.
    void answer(const std::string& path, int status, const std::string& body) {
        // A count of 1 makes the fault serve a single answer, so one case of a table cannot leak
        // into the next.
        standin_.fault(
            {{"kind", "status"}, {"path", path}, {"status", status}, {"body", body}, {"count", 1}});
    }

    // Declared first: the variable is set before the client is made and restored after all other
    // members are gone.
    testsupport::EnvGuard dev_{vasklib::https::ALLOW_HTTP_ENV, "1"};
    // Comes before standin_, whose constructor takes paths inside it, and so also outlives it.
    ts::TempDir work_;
    ts::Standin standin_;
    qentutil::asyncs::runtime::Runtime rt_{qentutil::asyncs::runtime::RuntimeOptions{2, 8}};
    qentutil::asyncs::tkoctxs::Context root_;
    std::shared_ptr<hc::Client> cli_;
    fs::path file_;
    std::string content_;
    UpcheckReqInfo info_;
};

// Follows one file through its whole life: unknown to the service, given a slot, refused at a
// wrong offset, sent, checked, and then found by the pre-check.
TEST_F(UploadRequests, NewFileGoesThroughAllFourCallsAndIsThenStored) {
    const std::string sha = sha1_of(content_);
    auto pre = rt_.block_on(ut::do_up_pre_check(info_, sha));
    ASSERT_FALSE(pre);
    // "Not stored" has a kind of its own, which tells it apart from a pre-check that failed.
    EXPECT_EQ(pre.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(pre.error().msg, ut::texts::FILE_NOT_EXISTS);

    // Without a slot name the service makes a new slot, empty and with a name that the later calls
    // must carry.
    auto tmp = rt_.block_on(ut::do_get_tmpinfo(info_, std::nullopt));
    ASSERT_TRUE(tmp) << tmp.error().msg;
    EXPECT_EQ(tmp->size, 0u);
    ASSERT_FALSE(tmp->slv_name.empty());

    // Bytes from the wrong offset: the service says where it stands.
    auto off = rt_.block_on(put(info_, tmp->slv_name, content_.substr(5), 5));
    // A conflict is a successful result holding the Conflict alternative, so callers have to look
    // at the variant and not just at the error.
    ASSERT_TRUE(off) << off.error().msg;
    auto* c = std::get_if<ut::UploadChunkOutcome::Conflict>(&off->v);
    ASSERT_NE(c, nullptr);
    // None of the 49995 bytes sent from offset 5 were kept; the slot still stands at 0.
    EXPECT_EQ(c->info.current_offset, 0u);
    // Asking again with the known name must give the same slot, not a second one.
    auto again = rt_.block_on(ut::do_get_tmpinfo(info_, tmp->slv_name));
    ASSERT_TRUE(again) << again.error().msg;
    EXPECT_EQ(again->slv_name, tmp->slv_name);
    EXPECT_EQ(again->size, 0u);

    // Drops the refused PUT from the log, so that the single entry expected below is the upload
    // that follows.
    standin_.clear_log();
    auto done =
        rt_.block_on(put(info_, again->slv_name, content_.substr(again->size), again->size));
    ASSERT_TRUE(done) << done.error().msg;
    auto* d = std::get_if<ut::UploadChunkOutcome::Done>(&done->v);
    ASSERT_NE(d, nullptr);
    // The offset in the answer is the position after the last byte, here the full 50000.
    EXPECT_EQ(d->info.offset, content_.size());
    EXPECT_EQ(d->info.slv_name, tmp->slv_name);

    const auto log = standin_.log_for(ut::PATH_UPLOAD);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "PUT");
    // Compared as a whole string, which fixes the order of the keys too. size is that of the whole
    // file, while the content length below is what remains from the offset; they agree here
    // because the offset is 0.
    EXPECT_EQ(log[0]["target"].get<std::string>(),
              fmt::format("{}?tid={}&size={}&slv_name={}&offset={}", ut::PATH_UPLOAD, info_.tid,
                          content_.size(), tmp->slv_name, again->size));
    EXPECT_EQ(log[0]["headers"]["content-length"], std::to_string(content_.size() - again->size));
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/octet-stream");
    EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer devtok");

    auto chk = rt_.block_on(ut::do_up_check(info_, sha, tmp->slv_name));
    ASSERT_TRUE(chk) << chk.error().msg;
    // The same question that gave NotFound at the start now gives the record that the final check
    // returned.
    auto stored = rt_.block_on(ut::do_up_pre_check(info_, sha));
    ASSERT_TRUE(stored) << stored.error().msg;
    EXPECT_EQ(*stored, *chk);
    EXPECT_FALSE(chk->xid.empty());
}

TEST_F(UploadRequests, UploadQueryAndLengthAtTheEdges) {
    auto tmp = rt_.block_on(ut::do_get_tmpinfo(info_, std::nullopt));
    ASSERT_TRUE(tmp) << tmp.error().msg;
    standin_.clear_log();
    // No slot known: the key stays, empty, in third place. The stand-in knows no such slot.
    auto noslot = rt_.block_on(put(info_, std::nullopt, content_, 0));
    // An unknown slot is an error, unlike a wrong offset in a known one, which is a conflict.
    ASSERT_FALSE(noslot);
    // An offset past the end sends nothing; the service answers what it holds.
    auto past = rt_.block_on(put(info_, tmp->slv_name, "", content_.size() + 10));
    ASSERT_TRUE(past) << past.error().msg;
    auto* c = std::get_if<ut::UploadChunkOutcome::Conflict>(&past->v);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->info.current_offset, 0u);

    const auto log = standin_.log_for(ut::PATH_UPLOAD);
    // The entries are in call order: first the upload without a slot, then the one past the end.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["target"].get<std::string>(),
              fmt::format("{}?tid={}&size={}&slv_name=&offset=0", ut::PATH_UPLOAD, info_.tid,
                          content_.size()));
    EXPECT_EQ(log[0]["headers"]["content-length"], std::to_string(content_.size()));
    // The size is 50000 and the offset 50010. Unsigned subtraction would wrap to a huge length, so
    // the header has to show 0.
    EXPECT_EQ(log[1]["headers"]["content-length"], "0");
}

TEST_F(UploadRequests, OddRepliesGiveTheirOutcomes) {
    const std::string sha = sha1_of(content_);
    // path picks the call to make, status and body are the planted answer, and kind and msg are
    // what the call must return.
    struct Case {
        const char* path;
        int status;
        std::string body;
        ErrorKind kind;
        std::string msg;
    };
    // Longer than the 256 bytes of a reply that an error message may quote.
    const std::string long_body(1000, 'z');
    // The service's msg wins where there is one, else the call supplies its own text: code 7 gives
    // "busy" or "pre-check code 7". For the final check, code 101 alone changes the kind to
    // InvalidData, with or without a message; code 4 stays Other.
    const std::vector<Case> cases = {
        {ut::PATH_PRE_CHECK, 200, R"({"code":0,"data":{"id":1,"xid":"x"}})", ErrorKind::NotFound,
         std::string(ut::texts::FILE_NOT_EXISTS)},
        {ut::PATH_PRE_CHECK, 200, R"({"code":11,"data":null})", ErrorKind::Other,
         std::string(ut::texts::PRE_CHECK_DATA_NIL)},
        {ut::PATH_PRE_CHECK, 200, R"({"code":7})", ErrorKind::Other, "pre-check code 7"},
        {ut::PATH_PRE_CHECK, 200, R"({"code":7,"msg":"busy"})", ErrorKind::Other, "busy"},
        {ut::PATH_CHECK, 200, R"({"code":101,"msg":"bad"})", ErrorKind::InvalidData, "bad"},
        {ut::PATH_CHECK, 200, R"({"code":101})", ErrorKind::InvalidData,
         std::string(ut::texts::CHECK_INVALID_DATA)},
        {ut::PATH_CHECK, 200, R"({"code":4,"msg":"nope"})", ErrorKind::Other, "nope"},
        {ut::PATH_TMP_INFO, 200, R"({"code":0})", ErrorKind::Other,
         std::string(vasklib::https::texts::DATA_NIL)},
        {ut::PATH_UPLOAD, 500, "oops", ErrorKind::Other, "upload http status 500 err:oops"},
        {ut::PATH_UPLOAD, 500, long_body, ErrorKind::Other,
         "upload http status 500 err:" + long_body.substr(0, 256)},
        {ut::PATH_UPLOAD, 409, R"({"code":3,"data":null})", ErrorKind::Other,
         std::string(ut::texts::CONFLICT_DATA_NIL)},
        {ut::PATH_UPLOAD, 200, R"({"code":9,"msg":"full"})", ErrorKind::Other, "full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 40));
        answer(c.path, c.status, c.body);
        // Starts as an error with its own text, so a case that set nothing would fail on the
        // message.
        Result<int> got = IoError::other("not run");
        // A std::string, because comparing two const char* values would compare addresses and not
        // the text.
        const std::string p = c.path;
        // The four calls return different result types; this keeps the error and turns a success
        // into 0, so one set of checks fits them all.
        auto fail = [&](auto r) {
            if (r) return Result<int>(0);
            return Result<int>(std::move(r).error());
        };
        if (p == ut::PATH_PRE_CHECK)
            got = fail(rt_.block_on(ut::do_up_pre_check(info_, sha)));
        else if (p == ut::PATH_CHECK)
            got = fail(rt_.block_on(ut::do_up_check(info_, sha, std::string("s1"))));
        else if (p == ut::PATH_TMP_INFO)
            got = fail(rt_.block_on(ut::do_get_tmpinfo(info_, std::nullopt)));
        else
            got = fail(rt_.block_on(put(info_, std::string("s1"), content_, 0)));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().msg, c.msg);
    }

    // A 409 is a conflict whatever its code says.
    answer(ut::PATH_UPLOAD, 409, R"({"code":3,"data":{"current_offset":5}})");
    auto conflict = rt_.block_on(put(info_, std::string("s1"), content_, 0));
    ASSERT_TRUE(conflict) << conflict.error().msg;
    auto* c = std::get_if<ut::UploadChunkOutcome::Conflict>(&conflict->v);
    ASSERT_NE(c, nullptr);
    // Here the number comes straight from the planted body; the real slot plays no part.
    EXPECT_EQ(c->info.current_offset, 5u);
    // The body has no tmpid, which leaves the optional field empty and is no error.
    EXPECT_FALSE(c->info.tmpid);
}

TEST(UploadRecords, WritersKeepKeyOrderAndNullReadersTakeAnyOrder) {
    UpcheckReqInfo info;
    info.uid = "u";
    info.tid = "t";
    info.path = "/p";
    info.size = 9;
    info.times = "1";
    info.sign = "s";
    // The full text is compared, so it fixes the key order, the null written for a missing slot
    // name, and the fields of the request that are left out, such as its name.
    EXPECT_EQ(
        jr::serialize(ut::UploadTmpReq::of(info, std::nullopt)),
        R"({"uid":"u","tid":"t","path":"/p","size":9,"times":"1","sign":"s","slv_name":null})");
    // The ordered form keeps the keys as written; walking it shows the order that a plain JSON
    // object would lose.
    const auto chk = jr::to_ordered_json(ut::UploadCheckReqInfo{"ab", std::nullopt, info});
    std::vector<std::string> keys;
    for (auto it = chk.begin(); it != chk.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"sha1s", "slv_name", "info"}));
    EXPECT_TRUE(chk["slv_name"].is_null());

    auto tmp = jr::deserialize<ut::UploadTmpInfo>(
        R"({"is_dir":false,"x":1,"size":4,"name":"n","slv_name":"s"})");
    ASSERT_TRUE(tmp) << tmp.error().msg;
    // The keys came in another order, x is unknown and skipped, and the optional second field was
    // absent and stays empty.
    EXPECT_EQ(*tmp, (ut::UploadTmpInfo{"s", std::nullopt, "n", 4, false}));
    // An array is read by position, in the order of the record's fields.
    auto res = jr::deserialize<ut::UploadResInfo>(R"(["s","t",3,2,9])");
    ASSERT_TRUE(res) << res.error().msg;
    EXPECT_EQ(*res, (ut::UploadResInfo{"s", "t", 3, 2, 9}));

    // A repeated key is refused and the last value does not win. The message is searched, not
    // compared whole, so that other words around it do not matter.
    auto dup =
        jr::deserialize<ut::UploadConflictInfo>(R"({"current_offset":1,"current_offset":2})");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().msg.find("duplicate field `current_offset`"), std::string::npos)
        << dup.error().msg;
    // xid is not optional, so its absence is an error, unlike that of the optional field above.
    auto missing = jr::deserialize<ut::UploadCheckResInfo>(R"({"id":1})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().msg.find("missing field `xid`"), std::string::npos)
        << missing.error().msg;
    // A bare number is neither an object nor an array; the message names the record that was
    // expected.
    auto wrong = jr::deserialize<ut::UploadCheckResInfo>("5");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().msg.find("struct UploadCheckResInfo"), std::string::npos)
        << wrong.error().msg;
}

}  // namespace
