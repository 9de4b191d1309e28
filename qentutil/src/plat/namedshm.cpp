#include "qentutil/src/plat/namedshm.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qentutil::plat::namedshm {

struct Mapping {
    int fd = -1;
    bool owner = false;
    std::string name;
    std::uint8_t* view = nullptr;
    std::size_t size = 0;
};

namespace {

bool ours(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The name still refers to the object behind fd (nobody removed or replaced it).
bool same_object(const std::string& name, int fd) {
    int again = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (again < 0) return false;
    struct stat a {}, b {};
    bool same = ::fstat(fd, &a) == 0 && ::fstat(again, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
    ::close(again);
    return same;
}

int flock_retry(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

Mapping* map_it(int fd, bool owner, std::string name, std::size_t size) {
    void* v = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (v == MAP_FAILED) return nullptr;
    auto* m = new Mapping();
    m->fd = fd;
    m->owner = owner;
    m->name = std::move(name);
    m->view = static_cast<std::uint8_t*>(v);
    m->size = size;
    return m;
}

}  // namespace

std::string object_name(std::string_view name) {
    return "/" + std::string(name) + "-" + std::to_string(static_cast<unsigned long>(::geteuid()));
}

Mapping* open(std::string_view name, std::size_t size) {
    const std::string obj = object_name(name);
    int fd = ::shm_open(obj.c_str(), O_RDWR, 0);
    if (fd < 0) return nullptr;
    if (!ours(fd)) {
        ::close(fd);
        return nullptr;
    }
    // A shared lock succeeds only when no owner holds its exclusive lock.
    if (flock_retry(fd, LOCK_SH | LOCK_NB) == 0) {
        // Stale: its owner is gone. Remove it while we hold the lock, so a
        // creator cannot be taking it over at this moment.
        if (same_object(obj, fd)) ::shm_unlink(obj.c_str());
        ::close(fd);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < size) {
        ::close(fd);
        return nullptr;
    }
    Mapping* m = map_it(fd, false, obj, size);
    if (m == nullptr) ::close(fd);
    return m;
}

Mapping* create(std::string_view name, std::size_t size) {
    const std::string obj = object_name(name);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::shm_open(obj.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0) return nullptr;
        if (!ours(fd)) {
            ::close(fd);
            return nullptr;
        }
        if (flock_retry(fd, LOCK_EX | LOCK_NB) != 0) {
            // A live owner holds it, or an opener is removing a stale one
            // right now: look again shortly.
            ::close(fd);
            ::usleep(5000);
            continue;
        }
        if (!same_object(obj, fd)) {
            // Removed as stale between our open and our lock: start again.
            ::close(fd);
            continue;
        }
        // Zero-filled whether new or taken over from a crashed owner.
        if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            ::shm_unlink(obj.c_str());
            ::close(fd);
            return nullptr;
        }
        Mapping* m = map_it(fd, true, obj, size);
        if (m == nullptr) {
            ::shm_unlink(obj.c_str());
            ::close(fd);
        }
        return m;
    }
    return nullptr;
}

std::uint8_t* view(const Mapping* m) noexcept { return m != nullptr ? m->view : nullptr; }

void close(Mapping* m) noexcept {
    if (m == nullptr) return;
    if (m->view != nullptr) ::munmap(m->view, m->size);
    // The owner removes the name while it still holds the lock, so no
    // opener sees a half-gone object as alive afterwards.
    if (m->owner) ::shm_unlink(m->name.c_str());
    ::close(m->fd);
    delete m;
}

}  // namespace qentutil::plat::namedshm
