// Captures the lines that the core logs under given targets, from a level on
// (every level unless told).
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
    explicit LogCapture(std::vector<std::string> targets, spdlog::level::level_enum from = spdlog::level::trace);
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

// One target's lines from Debug on, each as "<level> <text>" ("error connect err:...").
class LogTap {
public:
    explicit LogTap(std::string target) : cap_({std::move(target)}, spdlog::level::debug) {}
    std::vector<std::string> lines() const;
    bool has(const std::string& line) const;
    bool contains(const std::string& part) const;
    std::size_t count(const std::string& part) const;

private:
    LogCapture cap_;
};

}  // namespace testsupport
