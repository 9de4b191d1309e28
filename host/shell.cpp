/*
 * Opens a target through the desktop's opener, or runs it directly when it is an owner-executable
 * file under temps_dir. exec_shell_file sorts the target into web address, updater or other local
 * path, in that order, and each branch ends in spawn_detached. The path helpers report an error as
 * false, so a path they cannot resolve goes to the opener and is not run.
 */
#include "host/shell.hpp"

#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

#include "vaskc.h"

extern char** environ;

namespace host::shell {

namespace fs = std::filesystem;

namespace {

bool is_web_address(std::string_view s) {
    auto starts = [&](std::string_view p) { return s.size() > p.size() && strncasecmp(s.data(), p.data(), p.size()) == 0; };
    return starts("http://") || starts("https://");
}

bool known_verb(const char* verb) {
    if (verb == nullptr || *verb == '\0') return true;
    return strcasecmp(verb, "open") == 0 || strcasecmp(verb, "explore") == 0;
}

bool inside(const fs::path& p, const fs::path& folder) {
    std::error_code ec;
    // canonical resolves links and dot segments, so a link in the folder that leads out of it does
    // not count. For /d/temps, /d/temps/up passes, /d/temps2/up differs at the third component,
    // and the folder itself has no component left over.
    const fs::path f = fs::canonical(folder, ec);
    if (ec) return false;
    const fs::path c = fs::canonical(p, ec);
    if (ec) return false;
    auto [fi, ci] = std::mismatch(f.begin(), f.end(), c.begin(), c.end());
    return fi == f.end() && ci != c.end();
}

bool owner_executable_file(const fs::path& p) {
    struct stat sb {};
    return ::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && (sb.st_mode & S_IXUSR) != 0;
}

}  // namespace

const ShellEnv& default_env() {
    // Built once: if the core gives no folder on the first call, temps_dir stays empty for the
    // rest of the run.
    static const ShellEnv env = [] {
        ShellEnv e;
        VaskBytes v{};
        if (vaskc_app_strs(1, &v) == VASKC_OK && v.len > 0) {
            e.temps_dir = fs::path(std::string(reinterpret_cast<const char*>(v.ptr), v.len)) / "temps";
        }
        return e;
    }();
    return env;
}

std::optional<pid_t> spawn_detached(const std::string& prog, const std::vector<std::string>& argv,
                                    const fs::path& dir) {
    // The pointers borrow from argv's strings, which outlive the spawn call; posix_spawn needs the
    // closing null.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) return std::nullopt;
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, prog.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::nullopt;
    // Without this wait an ended child would stay a zombie. The child may be reaped before the
    // caller even sees the pid, so the pid is no lasting handle.
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

int exec_shell_file(const ShellEnv& env, const char* verb, const char* file, const char* params, const char* dir) {
    if (file == nullptr || *file == '\0' || !known_verb(verb)) return -1;
    const std::string target(file);
    fs::path cwd;
    std::error_code ec;
    if (dir != nullptr && *dir != '\0' && fs::is_directory(dir, ec)) cwd = dir;
    if (is_web_address(target)) return spawn_detached(env.opener, {env.opener, target}, cwd) ? 0 : -1;

    fs::path p(target);
    // With dir "/d", the target "a/../b.txt" ends up as "/d/b.txt".
    if (p.is_relative()) p = (cwd.empty() ? fs::current_path(ec) : cwd) / p;
    if (!fs::exists(p, ec)) return -1;
    p = fs::absolute(p, ec).lexically_normal();
    if (!env.temps_dir.empty() && inside(p, env.temps_dir) && owner_executable_file(p)) {
        // The parameters are one argument (the core passes the running
        // program's path, which may hold blanks), never split on them.
        std::vector<std::string> argv{p.string()};
        if (params != nullptr && *params != '\0') argv.emplace_back(params);
        return spawn_detached(p.string(), argv, cwd.empty() ? p.parent_path() : cwd) ? 0 : -1;
    }
    // An absolute path: the opener never takes it for an option.
    return spawn_detached(env.opener, {env.opener, p.string()}, cwd) ? 0 : -1;
}

}  // namespace host::shell
