/*
 * Attaches an in-memory sink to the spdlog loggers of the chosen targets and answers queries about
 * what they logged. LogCapture adds the sink and sets the level on construction, then undoes both
 * on destruction. Every query works on a fresh copy of the stored lines, so loggers may keep
 * writing meanwhile. LogTap builds on that with lines flattened to level and text.
 */
#include "tests/support/logcap.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "vasklib/src/logs.hpp"

namespace testsupport {

namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy and keeps the stored lines; only clear() empties them.
    std::vector<LogLine> take() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The base class already holds its own mutex here, but take() and clear() do not go
        // through it, so mu_ is what guards lines_ against them.
        std::lock_guard lk(mu_);
        // The message only views its name and payload for the duration of the call, hence the
        // string copies.
        lines_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                          std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::mutex mu_;
    std::vector<LogLine> lines_;
};

}  // namespace

struct LogCapture::Impl {
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    struct Prev {
        std::shared_ptr<spdlog::logger> logger;
        spdlog::level::level_enum level;
    };
    std::vector<Prev> prev;
};

LogCapture::LogCapture(std::vector<std::string> targets, spdlog::level::level_enum from)
    : impl_(std::make_unique<Impl>()) {
    for (const auto& t : targets) {
        auto l = vasklib::logs::target(t);
        // The old level has to be saved before set_level below overwrites it. The logger's other
        // sinks stay attached and see the changed level too.
        impl_->prev.push_back({l, l->level()});
        l->sinks().push_back(impl_->sink);
        l->set_level(from);
    }
}

LogCapture::~LogCapture() {
    for (auto& p : impl_->prev) {
        auto& sinks = p.logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), impl_->sink), sinks.end());
        p.logger->set_level(p.level);
    }
}

std::vector<LogLine> LogCapture::lines() const { return impl_->sink->take(); }

std::vector<LogLine> LogCapture::lines(spdlog::level::level_enum level) const {
    std::vector<LogLine> out;
    for (auto& l : lines()) {
        // Matches this exact level, not this level and above.
        if (l.level == level) out.push_back(l);
    }
    return out;
}

std::size_t LogCapture::count(const std::string& fragment) const {
    std::size_t n = 0;
    for (auto& l : lines()) n += l.text.find(fragment) != std::string::npos ? 1 : 0;
    return n;
}

void LogCapture::clear() { impl_->sink->clear(); }

std::vector<std::string> LogTap::lines() const {
    std::vector<std::string> out;
    for (const auto& l : cap_.lines()) {
        auto name = spdlog::level::to_string_view(l.level);
        out.push_back(std::string(name.data(), name.size()) + " " + l.text);
    }
    return out;
}

bool LogTap::has(const std::string& line) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
}

bool LogTap::contains(const std::string& part) const { return count(part) > 0; }

std::size_t LogTap::count(const std::string& part) const {
    std::size_t n = 0;
    // The searched line includes the level name, so count("error") also finds every error-level
    // line whatever its text. A line counts once however often part occurs in it.
    for (const auto& l : lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace testsupport
