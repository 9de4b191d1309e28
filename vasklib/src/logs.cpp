/*
 * Keeps one process-wide table of named spdlog loggers that share a single list of sinks.
 * init_console puts the console in that list and creates the writer thread, and init_file adds the
 * rolled file; both then rebuild the known loggers so that they write to the new list. target
 * hands out loggers from the table and adds missing ones. One mutex guards the table, the sinks
 * and the level.
 */
#include "vasklib/src/logs.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace vasklib::logs {

namespace {

constexpr const char* ROOT_TARGET = "vasklib";

struct State {
    std::mutex mu;
    // Once set up, the console is at index 0 and the file, if open, at index 1.
    std::vector<spdlog::sink_ptr> sinks;
    spdlog::level::level_enum level = spdlog::level::info;
    // std::less<> lets target() search with a string_view without building a string.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    bool pool = false;
};

State& state() {
    static State* s = new State();  // outlives every static that may still log
    return *s;
}

// Before the pool exists a logger writes on the calling thread. With the pool, a full queue makes
// the caller wait, so no record is dropped.
std::shared_ptr<spdlog::logger> make_logger(State& s, std::string name) {
    std::shared_ptr<spdlog::logger> l;
    if (s.pool) {
        l = std::make_shared<spdlog::async_logger>(std::move(name), s.sinks.begin(), s.sinks.end(),
                                                   spdlog::thread_pool(),
                                                   spdlog::async_overflow_policy::block);
    } else {
        l = std::make_shared<spdlog::logger>(std::move(name), s.sinks.begin(), s.sinks.end());
    }
    l->set_level(s.level);
    l->flush_on(spdlog::level::warn);
    return l;
}

// Rebuilds every known target over the current sinks. Caller holds s.mu.
void rebuild(State& s) {
    for (auto& [name, l] : s.loggers) l = make_logger(s, name);
    auto root = s.loggers.find(ROOT_TARGET);
    if (root == s.loggers.end()) root = s.loggers.emplace(ROOT_TARGET, make_logger(s, ROOT_TARGET)).first;
    spdlog::set_default_logger(root->second);
}

}  // namespace

spdlog::level::level_enum level_from_env() {
    const char* v = std::getenv(DEBUG_ENV);
    return (v != nullptr && *v != '\0') ? spdlog::level::debug : spdlog::level::info;
}

void init_console(spdlog::level::level_enum level, const LogSettings& settings) {
    State& s = state();
    std::lock_guard lk(s.mu);
    // Runs once only: async loggers do not keep the pool alive, so replacing it would cut off
    // those already handed out. A later call's queue size therefore has no effect.
    if (!s.pool) {
        spdlog::init_thread_pool(settings.queue, 1);
        s.pool = true;
    }
    s.level = level;
    s.sinks.clear();
    s.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    rebuild(s);
}

std::string log_file_path(const std::string& datapath) {
    return (std::filesystem::path(datapath) / "logs" / "rs.log").string();
}

qentutil::io::Result<void> init_file(const std::string& datapath, const LogSettings& settings) {
    State& s = state();
    std::lock_guard lk(s.mu);
    const std::filesystem::path file = log_file_path(datapath);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return qentutil::io::IoError::other(ec.message());
    try {
        // Opened before the sink list is touched, so a failure leaves console logging as it was.
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), settings.max_size,
                                                                           settings.max_files);
        if (s.sinks.empty()) s.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
        // Drops the file sink of an earlier call, so calling again replaces the file and does not
        // add a second one.
        s.sinks.resize(1);
        s.sinks.push_back(std::move(sink));
    } catch (const std::exception& e) {
        return qentutil::io::IoError::other(e.what());
    }
    rebuild(s);
    return {};
}

// A logger made before any set-up has no sinks and discards its lines; the next rebuild puts a
// working one in its place.
std::shared_ptr<spdlog::logger> target(std::string_view name) {
    State& s = state();
    std::lock_guard lk(s.mu);
    auto it = s.loggers.find(name);
    if (it != s.loggers.end()) return it->second;
    return s.loggers.emplace(std::string(name), make_logger(s, std::string(name))).first->second;
}

void flush() {
    State& s = state();
    std::vector<std::shared_ptr<spdlog::logger>> ls;
    bool pool;
    {
        std::lock_guard lk(s.mu);
        // Copied so that the mutex is free during the flushes and waits below.
        for (auto& [n, l] : s.loggers) ls.push_back(l);
        pool = s.pool;
    }
    for (auto& l : ls) l->flush();
    // Async loggers flush on the writer thread: wait (bounded) until it has
    // taken everything queued so far.
    if (pool) {
        // At most 200 rounds of 5 ms, about one second. An empty queue only shows that the last
        // record was taken, so the extra 20 ms leave time to write it.
        for (int i = 0; i < 200 && spdlog::thread_pool()->queue_size() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vasklib::logs
