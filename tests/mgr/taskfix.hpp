// Shared pieces of the task item and task file tests: a data folder, a
// runtime, sample items and file helpers.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "vasklib/src/mgr/downit.hpp"
#include "vasklib/src/mgr/taskfiles.hpp"
#include "vasklib/src/mgr/uploadit.hpp"

namespace taskfix {

namespace fs = std::filesystem;
using vasklib::mgr::downit::DownloadTaskIt;
using vasklib::mgr::uploadit::UploadTaskIt;

// Everything but tid and the ticket sign made from it is constant, so tests can spell out the
// stored text and the input of the sign by hand.
inline vasklib::route::bean::DowntaskTns tns(const std::string& tid) {
    vasklib::route::bean::DowntaskTns t;
    t.tid = tid;
    t.tms = "1700000000";
    t.sign = "ticket-" + tid;
    t.downhost = "http://127.0.0.1:1";
    t.flname = "f.bin";
    t.flext = "bin";
    t.flsz = 1000;
    return t;
}

// The download name contains the tid, and the default folder is absolute, which push_write
// demands. Tests pass another downpath to provoke a refusal.
inline DownloadTaskIt down_item(const std::string& tid, const std::string& downpath = "/tmp/dl") {
    return DownloadTaskIt::create(std::string("u1"), tns(tid), {"f-" + tid + ".bin", downpath});
}

// Only tid and sign vary between items. The file name's time part is not set here; it comes with
// the item that create returns.
inline UploadTaskIt up_item(const std::string& tid) {
    vasklib::route::bean::UpcheckReqInfo i;
    i.uid = "u1";
    i.tid = tid;
    i.fenlei = "1";
    i.amts = "0";
    i.name = "up.bin";
    i.path = "/tmp/up.bin";
    i.size = 10;
    i.uphost = "h";
    i.uphosts = "http://127.0.0.1:1";
    i.times = "1700000000";
    i.sign = "req-" + tid;
    return UploadTaskIt::create(std::move(i));
}

// A file that cannot be opened gives an empty string and no error, so callers can poll a path that
// may not exist yet.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces any earlier content but does not create the parent folder. The stream is a temporary
// and closes at the end of the statement, so the bytes can be read back at once.
inline void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// A folder that cannot be opened counts as empty, thanks to the error code overload. The result is
// sorted because directory order is unspecified and tests compare whole lists.
inline std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test its own folder and runtime. TearDown removes the folder while the runtime still
// lives, so a test has to join what it spawned before it ends, or a late write could recreate
// files.
class DataDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // The process id and a random number keep test processes running side by side out of each
        // other's folder.
        data_ = fs::temp_directory_path() / ("taskfiles_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
        fs::create_directories(data_);
    }
    void TearDown() override { fs::remove_all(data_); }

    // Returns the loaded items even when the load failed; a caller interested in the outcome
    // passes res.
    std::vector<DownloadTaskIt> load_downs(qentutil::io::Result<void>* res = nullptr,
                                           vasklib::mgr::taskfiles::TaskFileTuning t = {}) {
        std::vector<DownloadTaskIt> got;
        // The callback holds got by reference, which is fine because block_on returns only when
        // the load is over, before got goes out of scope.
        vasklib::mgr::taskfiles::DownPush push = [&got](DownloadTaskIt it) -> boost::asio::awaitable<void> {
            got.push_back(std::move(it));
            co_return;
        };
        auto r = rt_.block_on(vasklib::mgr::taskfiles::load_downs(qentutil::Context::background(), data_, push, t));
        if (res) *res = r;
        return got;
    }
    std::vector<UploadTaskIt> load_ups() {
        std::vector<UploadTaskIt> got;
        vasklib::mgr::taskfiles::UpPush push = [&got](UploadTaskIt it) -> boost::asio::awaitable<void> {
            got.push_back(std::move(it));
            co_return;
        };
        (void)rt_.block_on(vasklib::mgr::taskfiles::load_ups(qentutil::Context::background(), data_, push));
        return got;
    }
    // Built with the same file_name function as the code under test, so it tells where a record
    // belongs, not whether it exists.
    fs::path down_file(const DownloadTaskIt& it) const {
        return data_ / "downinfos" / vasklib::mgr::taskfiles::file_name(it.fltms, it.tid());
    }
    fs::path up_file(const UploadTaskIt& it) const {
        return data_ / "uploadinfos" / vasklib::mgr::taskfiles::file_name(it.fltms, it.tid());
    }

    fs::path data_;
    // Several worker threads, so coroutines spawned by the race tests can really run at the same
    // time.
    qentutil::asyncs::runtime::Runtime rt_{qentutil::asyncs::runtime::RuntimeOptions{.worker_threads = 3}};
};

}  // namespace taskfix
