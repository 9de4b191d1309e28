/*
 * Starts a python server script with pipes on its stdin and stdout, and reads its port from the
 * first line it prints. The stdin pipe stays open for the object's lifetime, and closing it in the
 * destructor is the signal to exit.
 */
#include "tests/support/pyserver.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace testsupport {

PyServer::PyServer(const std::string& script, std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    std::string path = std::string(VASK_TEST_SOURCE_DIR) + "/tests/servers/" + script;
    std::vector<std::string> argv_s{"python3", path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the write end of its own stdin, or it would never see end of file
    // when the parent closes its copy.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid;
    int rc = posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn python3");
    pid_ = pid;
    stdin_fd_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // A script that exits before printing leaves the line empty, which becomes 0 and leads to the
    // throw below.
    port_ = line.empty() ? 0 : std::stoi(line);
    if (port_ == 0) throw std::runtime_error("server did not start: " + script);
}

PyServer::~PyServer() {
    // Closing comes first because the wait below, 50 polls of 20 ms or about 1 s, counts on the
    // script noticing it.
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (pid_ > 0) {
        int st;
        // Give it a moment to leave on its own, then make sure it is gone.
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
            ::usleep(20000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
    }
}

}  // namespace testsupport
