/*
 * Follows a named shared memory object through its life: create makes and owns it, open joins it
 * while the owner lives, and closing the owner removes it. Forked children play owners that end
 * without closing, one by SIGKILL and one by _exit. Besides the module's own calls, the tests use
 * shm_open directly to see whether the object still exists under its name.
 */
#include "qentutil/src/plat/namedshm.hpp"

#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace shm = qentutil::plat::namedshm;

namespace {

// A name of this test process alone, so parallel tests never meet.
std::string unique_name(const char* what) {
    return std::string("vasktest-") + what + "-" + std::to_string(::getpid());
}

}  // namespace

TEST(NamedShm, CreateOpenShareBytesAndCloseRemoves) {
    const std::string name = unique_name("basic");
    EXPECT_EQ(shm::open(name, 2048), nullptr);

    shm::Mapping* owner = shm::create(name, 2048);
    ASSERT_NE(owner, nullptr);
    std::uint8_t* v = shm::view(owner);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(v[i], 0) << i;

    struct stat st {};
    int fd = ::shm_open(shm::object_name(name).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 2048);

    // A second owner is refused while the first lives.
    EXPECT_EQ(shm::create(name, 2048), nullptr);

    shm::Mapping* other = shm::open(name, 2048);
    ASSERT_NE(other, nullptr);
    // Bytes written through the owner's view must show up in the other one, which proves that both
    // map the same memory.
    v[0] = 2;
    std::memcpy(v + 5, "abc", 3);
    EXPECT_EQ(shm::view(other)[0], 2);
    EXPECT_EQ(std::memcmp(shm::view(other) + 5, "abc", 3), 0);
    shm::close(other);

    shm::close(owner);
    EXPECT_EQ(shm::open(name, 2048), nullptr);
    // open returning null could also be a refusal; a failing shm_open shows that the name itself
    // is gone.
    EXPECT_LT(::shm_open(shm::object_name(name).c_str(), O_RDONLY, 0), 0);
}

TEST(NamedShm, CrashedOwnerLeavesNothingToTalkInto) {
    // Built before the fork so that both processes use the same name; a call in the child would
    // put the child's process id in it.
    const std::string name = unique_name("crash");
    // The child sends one byte through this pipe after create, so the parent does not try to open
    // too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        shm::Mapping* m = shm::create(name, 2048);
        char c = m != nullptr ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // While the owner lives it can be opened.
    shm::Mapping* live = shm::open(name, 2048);
    ASSERT_NE(live, nullptr);
    shm::view(live)[0] = 7;
    shm::close(live);

    ::kill(pid, SIGKILL);
    int status = 0;
    // kill only sends the signal; waiting for the child makes sure that the owner is gone before
    // the checks below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(ready[0]);
    ::close(ready[1]);

    // The object is still there, but with no live owner: open refuses and removes it.
    int fd = ::shm_open(shm::object_name(name).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(shm::open(name, 2048), nullptr);
    EXPECT_LT(::shm_open(shm::object_name(name).c_str(), O_RDONLY, 0), 0);

    // A new owner starts from a zero-filled object.
    shm::Mapping* fresh = shm::create(name, 2048);
    ASSERT_NE(fresh, nullptr);
    // The first byte was set to 7 earlier, so a zero shows that nothing was carried over.
    EXPECT_EQ(shm::view(fresh)[0], 0);
    shm::close(fresh);
}

TEST(NamedShm, CreateTakesOverAStaleObject) {
    const std::string name = unique_name("stale");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        shm::Mapping* m = shm::create(name, 2048);
        if (m == nullptr) ::_exit(2);
        shm::view(m)[0] = 9;
        ::_exit(0);  // ends without closing
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit status 2 would mean that the child could not create the object, leaving nothing stale
    // to take over.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    shm::Mapping* m = shm::create(name, 2048);
    ASSERT_NE(m, nullptr);
    // The 9 written by the dead child must not survive the takeover.
    EXPECT_EQ(shm::view(m)[0], 0);
    shm::close(m);
}
