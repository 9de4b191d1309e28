// The single-instance mailbox between two real processes, through the
// host's shared-memory callbacks and the core's mailbox format.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host/callbacks.hpp"
#include "vaskc.h"
#include "vasklib/src/sharemem.hpp"

// Runs the mailbox exchange with a real second process made from this same binary. The parent test
// creates the mailbox under a name that holds its pid, then starts itself again with a filter that
// picks only the child test, passing the name and the expected outcome in two environment
// variables. The child opens the mailbox, writes its arguments and exits, and its exit status
// tells the parent whether its checks held. The parent waits for that exit before it reads the
// payload through its own view, so the two never touch the mailbox at once.
extern char** environ;

namespace {

constexpr const char* kChildName = "TOVARO_TEST_MAILBOX_CHILD";
constexpr const char* kChildWants = "TOVARO_TEST_MAILBOX_WANTS";

// Runs this test binary again as the second launch; its exit status.
int run_second_launch(const std::string& name, const std::string& wants) {
    const std::string filter = "--gtest_filter=MailboxChild.SecondLaunch";
    const std::string e1 = std::string(kChildName) + "=" + name;
    const std::string e2 = std::string(kChildWants) + "=" + wants;
    std::vector<char*> envp;
    // The list holds borrowed pointers into environ, e1 and e2, so those strings must stay alive
    // until posix_spawn returns. The final nullptr ends the list.
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(e1.c_str()));
    envp.push_back(const_cast<char*>(e2.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("mailbox_test"), const_cast<char*>(filter.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -100;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -101;
    // The negative codes cannot be mistaken for a child's exit status, which lies between 0 and
    // 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -102;
}

TEST(Mailbox, ASecondProcessHandsItsArgumentsToTheFirst) {
    const std::string name = "tovaro-mbtest-" + std::to_string(::getpid());
    host::callbacks::tuning().shm_name = name;
    void* handle = nullptr;
    std::uint8_t* view = nullptr;
    ASSERT_EQ(qentcpp_sharemem_create(&handle, &view), 0);

    ASSERT_EQ(run_second_launch(name, "open"), 0);
    auto knock = vasklib::sharemem::take_knock(view);
    EXPECT_EQ(knock.state, vasklib::sharemem::MAILBOX_PAYLOAD);
    ASSERT_TRUE(knock.payload.has_value());
    auto parsed = vasklib::sharemem::parse_payload(*knock.payload);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->args, (std::vector<std::string>{"--from-second", "下载"}));

    // Once the first instance is gone, a later launch finds no mailbox.
    qentcpp_sharemem_close(handle, view);
    EXPECT_EQ(run_second_launch(name, "none"), 0);
    // The tuning is shared by the whole process, so it goes back to its defaults for later tests.
    host::callbacks::tuning() = {};
}

TEST(MailboxChild, SecondLaunch) {
    const char* name = std::getenv(kChildName);
    const char* wants = std::getenv(kChildWants);
    // An ordinary run of the binary also reaches this test, with neither variable set, and must
    // not fail there.
    if (name == nullptr || wants == nullptr) GTEST_SKIP() << "runs only as the second launch";
    host::callbacks::tuning().shm_name = name;
    void* handle = nullptr;
    std::uint8_t* view = nullptr;
    const int rc = qentcpp_sharemem_open(&handle, &view);
    if (std::string(wants) == "none") {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(handle, nullptr);
        return;
    }
    ASSERT_EQ(rc, 0);
    auto json = vasklib::sharemem::payload_json({"--from-second", "下载"});
    ASSERT_TRUE(json.has_value());
    vasklib::sharemem::write_payload(view, *json);
    qentcpp_sharemem_close(handle, view);
}

}  // namespace
