// Opening files, folders and web addresses, and starting the downloaded
// updater: a child process with an argument vector, never a shell command
// line; every child is reaped.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace host::shell {

struct ShellEnv {
    // A regular, owner-executable file inside it is run directly (the core
    // marks the updater so only after verifying it); empty: none.
    std::filesystem::path temps_dir;
    // The desktop's opener of documents, folders and web addresses.
    std::string opener = "xdg-open";
};

// temps_dir from the core's data folder.
const ShellEnv& default_env();

// An updater under temps_dir gets params as its one argument.
// 0 when the child was started; -1 for a missing file or local target, an
// unknown verb, or a child that could not be started.
int exec_shell_file(const ShellEnv& env, const char* verb, const char* file, const char* params, const char* dir);

// Starts prog (looked up on PATH unless it holds a '/') with argv (argv[0]
// included), in dir when it is not empty; a thread of its own reaps it.
std::optional<pid_t> spawn_detached(const std::string& prog, const std::vector<std::string>& argv,
                                    const std::filesystem::path& dir);

}  // namespace host::shell
