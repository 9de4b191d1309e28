// Captures the lines that the core logs under given targets, at every level.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/common.h>

namespace testsupport {

struct LogLine {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;
};

class LogCapture {
public:
    explicit LogCapture(std::vector<std::string> targets);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    std::vector<LogLine> lines(spdlog::level::level_enum level) const;
    // Lines whose text contains the fragment.
    std::size_t count(const std::string& fragment) const;
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
