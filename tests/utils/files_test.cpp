/*
 * Checks the file helpers for hashing, reading, writing and path building against real files, a
 * pipe and a scripted reader. The async ones run through runtime_, either with block_on or as a
 * spawned task. Most groups follow one pattern: a correct result first, then a stopped context,
 * which must give the error kCtxEnd, and then an error from the system or the reader, which must
 * come through unchanged. Each fixture test works in a temporary folder of its own that is removed
 * afterwards.
 */
#include "vasklib/src/utils/files.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "qentutil/src/asyncs/runtime.hpp"

namespace {

namespace fs = qentutil::asyncs::fs;
namespace rt = qentutil::asyncs::runtime;
using qentutil::Context;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;
using namespace vasklib::utils;

// SHA-1 of no bytes at all, the expected result for empty input.
constexpr const char* kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
// The exact error that the helpers return once their context has stopped; tests compare kind and
// text.
const IoError kCtxEnd{ErrorKind::Interrupted, "ctx end"};

// Hashes the text in one OpenSSL call, as a reference that does not depend on how the tested code
// splits its reads.
std::string one_shot_sha1(const std::string& s) {
    unsigned char d[20];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_sha1(), nullptr);
    char out[41];
    // Each byte needs two hex digits and snprintf's ending zero, hence the size 3; the next byte
    // overwrites that zero, and the last one falls into out[40].
    for (int i = 0; i < 20; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return std::string(out, 40);
}

// A context that has already ended, for checking what a helper does before its first read or
// write.
Context done_ctx() {
    auto c = Context::background();
    c.stop();
    return c;
}

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and a random number keep test runs going on at the same time out of each
        // other's folders.
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() /
               ("files_test_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path put(const std::string& name, const std::string& content) {
        auto p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::File open(const std::filesystem::path& p, fs::OpenOptions o = fs::OpenOptions::reading()) {
        auto f = fs::File::open_blocking(p, o);
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns a File.
        EXPECT_TRUE(f) << f.error().msg;
        return std::move(f).value();
    }

    rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2}};
    std::filesystem::path dir_;
};

// A reader of a text in small reads that can stop a context or fail.
struct ScriptedReader {
    std::string data;
    // At most 7 bytes for each read, so a short text still takes several reads.
    std::size_t step = 7;
    int reads = 0;
    // The number of the read that fails, counted from 1; -1 matches no read.
    int fail_at = -1;
    // Holds a copy of the caller's context; stopping the copy has to stop the original too, and
    // the test below relies on that.
    std::optional<Context> stop_after_first;

    Result<std::size_t> read(std::span<std::uint8_t> buf) {
        ++reads;
        if (reads == fail_at) return IoError{ErrorKind::PermissionDenied, "nope"};
        // The first read still delivers its data after stopping the context, so the stop can only
        // be noticed before the next read.
        if (reads == 1 && stop_after_first) stop_after_first->stop();
        // Once data is used up n is 0, which the caller takes as the end of the input.
        std::size_t n = std::min({buf.size(), step, data.size()});
        std::memcpy(buf.data(), data.data(), n);
        data.erase(0, n);
        return n;
    }
};

TEST_F(FilesTest, BlockingSha1OfKnownVectors) {
    auto live = Context::background();
    // The million-letter text is far larger than one read, so the digest must be carried across
    // many of them.
    const std::string million(1000000, 'a');
    for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
             {"", kEmptySha1},
             {"abc", "a9d6c8324dd7c13bf798e82164c14c0bfe27f39f"},
             {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
         }) {
        SliceReader r(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        auto got = get_reader_sha1(live, r);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, want);
    }
    // From a descriptor, 5,120 bytes at a time.
    auto p = put("m", million);
    auto f = open(p);
    FdReader fr(f.fd());
    EXPECT_EQ(get_reader_sha1(live, fr).value(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST_F(FilesTest, BlockingSha1StopsOnContextAndReadErrors) {
    ScriptedReader empty;
    auto r = get_reader_sha1(done_ctx(), empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kCtxEnd);
    // No read at all: the context is checked before the first one, so even empty input gives the
    // error and not the empty digest.
    EXPECT_EQ(empty.reads, 0);

    auto ctx = Context::background();
    ScriptedReader mid;
    mid.data = std::string(100, 'x');
    mid.stop_after_first = ctx;
    r = get_reader_sha1(ctx, mid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kCtxEnd);
    // 100 bytes at 7 a time would take many reads; a count of 1 shows that the context is checked
    // between reads.
    EXPECT_EQ(mid.reads, 1);

    ScriptedReader failing;
    failing.data = std::string(100, 'x');
    failing.fail_at = 3;
    r = get_reader_sha1(Context::background(), failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (IoError{ErrorKind::PermissionDenied, "nope"}));
    // Two reads deliver 14 bytes and the third fails. The count of 3 shows that the error is not
    // retried.
    EXPECT_EQ(failing.reads, 3);
}

TEST_F(FilesTest, AsyncFileSha1) {
    auto live = Context::background();
    // 6 MiB + 123 bytes makes the default 5 MiB block read at least twice, with a last part that
    // fills no block.
    std::string big(6 * 1024 * 1024 + 123, '\0');
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 gen(7);
    for (auto& c : big) c = static_cast<char>(gen());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", kEmptySha1},
        {"abc", "a9d6c8324dd7c13bf798e82164c14c0bfe27f39f"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {big, one_shot_sha1(big)},  // more than one 5 MiB read
    };
    int i = 0;
    for (const auto& [text, want] : cases) {
        auto p = put("f" + std::to_string(i++), text);
        auto got = runtime_.block_on(get_file_sha1_async(live, p));
        ASSERT_TRUE(got) << got.error().msg;
        EXPECT_EQ(*got, want);
        // Many small reads give the same digest.
        auto small = runtime_.block_on(get_file_sha1_async(live, p, FileTuning{.sha1_async_block = 4096}));
        EXPECT_EQ(small.value(), want);
    }

    auto missing = runtime_.block_on(get_file_sha1_async(live, dir_ / "missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

    auto empty = put("e", "");
    // The file is empty, yet the stopped context must win over the easy answer kEmptySha1.
    auto ended = runtime_.block_on(get_file_sha1_async(done_ctx(), empty));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), kCtxEnd);
}

TEST_F(FilesTest, AsyncSha1StopsMidFile) {
    // A pipe lets the test decide when a read can finish, which a regular file cannot do.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The File takes over the read end; the test itself closes only the write end.
    auto file = fs::File::from_fd(fds[0]);
    auto ctx = Context::background();
    const std::string chunk(16, 'z');
    ASSERT_EQ(::write(fds[1], chunk.data(), chunk.size()), 16);

    // The block size equals the 16 bytes already written, so the first read is filled and the task
    // goes on to a second one with nothing to read.
    auto task = runtime_.spawn(get_reader_sha1_async(ctx, file, FileTuning{.sha1_async_block = 16}));
    // Wait until the first read took the bytes; the next read then waits on the pipe.
    for (int i = 0; i < 10000; ++i) {
        int pending = -1;
        // FIONREAD gives the bytes still in the pipe; 0 means the task has taken them. The loop
        // gives up after 10000 tries of 1 ms.
        ASSERT_EQ(::ioctl(fds[0], FIONREAD, &pending), 0);
        if (pending == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An empty pipe shows only that the first read is done; the pause gives the task time to enter
    // the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.stop();
    // These bytes wake the waiting read. The stop came first, so the result must be the context
    // error and not a digest of 32 bytes.
    ASSERT_EQ(::write(fds[1], chunk.data(), chunk.size()), 16);
    ::close(fds[1]);
    auto r = task.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kCtxEnd);
}

TEST_F(FilesTest, ReadAllBuf) {
    std::string text(2500, '\0');
    // A changing byte pattern, so that lost or shifted bytes show up in the comparison.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31);
    auto p = put("r", text);
    auto live = Context::background();

    auto f = open(p);
    auto buf = runtime_.block_on(read_allbuf_async(live, f, 2500));
    ASSERT_TRUE(buf);
    // 2500 bytes come back in chunks of at most 1024: 1024 + 1024 + 452.
    ASSERT_EQ(buf->chunk_count(), 3u);
    EXPECT_EQ(buf->chunks()[0].size(), 1024u);
    EXPECT_EQ(buf->chunks()[1].size(), 1024u);
    EXPECT_EQ(buf->chunks()[2].size(), 452u);
    std::string joined;
    for (const auto& c : buf->chunks()) joined += c.view();
    EXPECT_EQ(joined, text);

    // Opened again because the read before left the position at the end of the file.
    f = open(p);
    buf = runtime_.block_on(read_allbuf_async(live, f, 10240));
    ASSERT_TRUE(buf);
    // The limit of 10240 is above the file's size, so reading stops at the end of the file without
    // an error.
    EXPECT_EQ(buf->total(), 2500u);

    f = open(p);
    buf = runtime_.block_on(read_allbuf_async(live, f, 1500));
    ASSERT_TRUE(buf);
    EXPECT_EQ(buf->total(), 1500u);
    // A limit inside the file cuts the second chunk: 1500 - 1024 = 476.
    EXPECT_EQ(buf->chunks()[1].size(), 476u);

    // Asking for 0 bytes succeeds even with a stopped context, as there is nothing to read; the
    // call for 10 bytes below fails.
    buf = runtime_.block_on(read_allbuf_async(done_ctx(), f, 0));
    ASSERT_TRUE(buf);
    EXPECT_TRUE(buf->empty());

    buf = runtime_.block_on(read_allbuf_async(done_ctx(), f, 10));
    ASSERT_FALSE(buf);
    EXPECT_EQ(buf.error(), kCtxEnd);

    // Linux lets a folder be opened for reading, so the failure, EISDIR, comes from the read
    // itself.
    auto dir_as_file = open(dir_);  // reading a folder fails
    buf = runtime_.block_on(read_allbuf_async(live, dir_as_file, 10));
    ASSERT_FALSE(buf);
    EXPECT_EQ(buf.error().kind, qentutil::io::kind_from_errno(EISDIR));
}

TEST_F(FilesTest, WriteAll) {
    auto live = Context::background();
    auto p = dir_ / "w";
    auto f = open(p, fs::OpenOptions::creating());
    // Empty input counts as a success with 0 bytes written.
    auto n = runtime_.block_on(write_all_async(live, f, qentutil::bytes::Bytes{}));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);

    // 3 MiB + 5 bytes must arrive whole, and the returned count must cover all of it.
    std::string big(3 * 1024 * 1024 + 5, 'q');
    n = runtime_.block_on(write_all_async(live, f, qentutil::bytes::Bytes::copy_from(big)));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, big.size());
    n = runtime_.block_on(write_all_async(live, f, qentutil::bytes::Bytes::copy_from("中文")));
    // Two characters of 3 bytes each in UTF-8: the count is in bytes. They land after the big
    // block because the same open file keeps its position.
    EXPECT_EQ(n.value(), 6u);
    EXPECT_EQ(slurp(p), big + "中文");

    n = runtime_.block_on(write_all_async(done_ctx(), f, qentutil::bytes::Bytes::copy_from("x")));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), kCtxEnd);
    // The size is unchanged from the write before, so the stopped context prevented the write and
    // did not just report an error after it.
    EXPECT_EQ(slurp(p).size(), big.size() + 6);

    // The file is open for reading only, so write fails with EBADF, which must come back as the
    // same system error.
    auto ro = open(p);
    n = runtime_.block_on(write_all_async(live, ro, qentutil::bytes::Bytes::copy_from("x")));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), qentutil::io::from_errno(EBADF));
}

TEST(FilesPaths, BesideTheExecutable) {
    EXPECT_EQ(path_file_beside("/a/b.exe", "x.exe"), std::filesystem::path("/a/x.exe"));
    // A bare name has no folder part, so the result is placed in the current folder, "./".
    EXPECT_EQ(path_file_beside("b.exe", "x.exe"), std::filesystem::path("./x.exe"));
    // The kernel's link to the running program gives the expected folder without using the tested
    // code.
    auto exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(app_current_path_file("x.exe"), exe.parent_path() / "x.exe");
}

TEST(FilesSha1, EqualIgnoresLetterCaseOnly) {
    EXPECT_TRUE(sha1_equal("A9993E364706816ABA3E25717850C26C9CD0D89D", "a9d6c8324dd7c13bf798e82164c14c0bfe27f39f"));
    EXPECT_TRUE(sha1_equal("", ""));
    // The second text is one digit short, so a matching start is not enough.
    EXPECT_FALSE(sha1_equal("a9d6c8324dd7c13bf798e82164c14c0bfe27f39f", "a9f4ee8be09dbfb263bac8361aa8d12fea2e027"));
    EXPECT_FALSE(sha1_equal("a9d6c8324dd7c13bf798e82164c14c0bfe27f39f", "a9f2e74a245d0fc0f6f19df24dc2f98a60a6d226"));
    // These letters are no hex digits, and a difference in case is not forgiven for them.
    EXPECT_FALSE(sha1_equal("zz", "ZZ"));
}

}  // namespace
