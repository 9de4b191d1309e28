// Runs a file splitter's writer loop on a thread of its own.
#pragma once

#include <string_view>
#include <thread>

#include "qentutil/src/filesplit.hpp"

namespace qentutil::log {

namespace texts {
inline constexpr std::string_view run_err = "FileSpliter run err:{}\n";
}  // namespace texts

class Logger {
public:
    explicit Logger(filesplit::FileSpliter spliter) : spliter_(std::move(spliter)) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    ~Logger() { stop(); }

    // Starts the writer thread (once).
    void start();
    // Stops the splitter and waits for the writer thread, which writes the
    // lines still pending before it ends.
    void stop();

    const filesplit::FileSpliter& spliter() const noexcept { return spliter_; }

private:
    filesplit::FileSpliter spliter_;
    std::thread thread_;
};

}  // namespace qentutil::log
