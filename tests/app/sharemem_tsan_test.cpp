// The mailbox between threads of one process: listener, writers and the
// fake host's UI thread (also run under ThreadSanitizer).
#include "vasklib/src/sharemem.hpp"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakehost/fixture.hpp"
#include "vasklib/src/app.hpp"

namespace sm = vasklib::sharemem;
using namespace std::chrono_literals;

namespace {

sm::ShareTuning fast() {
    sm::ShareTuning t;
    t.probe_sleep = 20ms;
    t.uninstall_period = 50ms;
    t.send_wait = 1000ms;
    t.send_step = 10ms;
    t.listen_step = 20ms;
    return t;
}

}  // namespace

class MailboxHost : public fakehost::HostTest {};

TEST_F(MailboxHost, FirstListensSecondForwardsUninstallKnocksUntilGone) {
    auto app = vasklib::app::instance();
    qentutil::Context parent = qentutil::Context::background(app.app_ctx());

    sm::ShareMemory first(parent, fast(), std::vector<std::string>{"/bin/app"});
    auto r = first.start();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0);
    EXPECT_TRUE(fh().shm_exists());

    // Two later launches in quick succession: the second waits for the listener.
    {
        sm::ShareMemory second(parent, fast(), std::vector<std::string>{"/bin/app", "hello"});
        sm::ShareMemory third(parent, fast(), std::vector<std::string>{"/bin/app", "again"});
        EXPECT_EQ(*second.start(), sm::STAT_OTHER_RUNS);
        EXPECT_EQ(*third.start(), sm::STAT_OTHER_RUNS);
    }  // these launches end and give their blocks back

    ASSERT_TRUE(fh().wait_delivered(4, 5000ms));
    auto front = fh().delivered(QENT_WM_SHOW_FRONT);
    EXPECT_GE(front.size(), 2u);
    EXPECT_FALSE(front.empty() || front[0].posted);  // sent, not posted
    auto fwd = fh().delivered(QENT_WM_SEND_WEB2MSG);
    ASSERT_EQ(fwd.size(), 2u);
    EXPECT_NE(fwd[0].box_text->find("hello"), std::string::npos);
    EXPECT_NE(fwd[1].box_text->find("again"), std::string::npos);

    // Uninstall launch: knocks while the listener lives, -1 once it is gone.
    sm::ShareMemory uninstall(parent, fast(), std::vector<std::string>{"/bin/app", "onUninstallNeedExist"});
    std::thread stopper([&] {
        fh().wait_delivered(6, 5000ms);  // front + quit request reached the host
        first.ctx().stop();
    });
    auto u = uninstall.start();
    stopper.join();
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(*u, sm::STAT_UNINSTALL_GONE);
    EXPECT_FALSE(fh().delivered(QENT_WM_APP_QUIT).empty());
    EXPECT_FALSE(fh().shm_exists());
    parent.stop();
}

TEST_F(MailboxHost, UninstallWithoutInstanceAndBlockFailures) {
    auto app = vasklib::app::instance();
    qentutil::Context parent = qentutil::Context::background(app.app_ctx());
    sm::ShareMemory uninstall(parent, fast(), std::vector<std::string>{"/bin/app", "onUninstallNeedExist"});
    auto u = uninstall.start();
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(*u, sm::STAT_UNINSTALL_GONE);

    fh().fail_next(fakehost::Cb::ShmCreate, 1);
    sm::ShareMemory none(parent, fast(), std::vector<std::string>{"/bin/app"});
    auto r = none.start();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, sm::texts::SHARE_MEM_ERR);
    parent.stop();
}
