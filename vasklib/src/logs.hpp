// Logging set-up of the core: console plus a size-rolled file in the data
// folder, through spdlog. Lines carry the module path ("target") as the
// logger name.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "qentutil/src/io.hpp"

namespace vasklib::logs {

inline constexpr const char* DEBUG_ENV = "QENT_VORLIX_APP_DEBUG";

struct LogSettings {
    std::size_t max_size = 10 * 1048576;  // bytes per file before it is rolled
    std::size_t max_files = 5;            // rolled files kept
    std::size_t queue = 100000;           // records waiting for the writer thread
};

// Debug when QENT_VORLIX_APP_DEBUG is non-empty, else Info.
spdlog::level::level_enum level_from_env();

// The console logger with the given level (before the data folder is known).
void init_console(spdlog::level::level_enum level, const LogSettings& settings = {});

// "<datapath>/logs/rs.log"; the folder is created before the first line.
std::string log_file_path(const std::string& datapath);

// Adds the rolled file beside the console. A refusal of the facade becomes an
// error of kind Other carrying its text.
qentutil::io::Result<void> init_file(const std::string& datapath, const LogSettings& settings = {});

// The logger of one target; it shares the current sinks. Do not keep the
// pointer across a re-initialisation.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// Writes out everything queued so far.
void flush();

}  // namespace vasklib::logs
