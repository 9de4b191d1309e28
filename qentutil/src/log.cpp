/*
 * Runs the splitter's loop on a thread that holds its own copy of the splitter; stop() must signal
 * before it joins, since joining waits for run() to return.
 */
#include "qentutil/src/log.hpp"

#include <cstdio>

#include <fmt/core.h>

namespace qentutil::log {

void Logger::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([sp = spliter_] {
        auto r = sp.run();
        if (!r) {
            std::fputs(fmt::format(fmt::runtime(texts::run_err), r.error().to_string()).c_str(), stdout);
            std::fflush(stdout);
        }
    });
}

void Logger::stop() {
    spliter_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace qentutil::log
