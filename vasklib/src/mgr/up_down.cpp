/*
 * Keeps the live state of a transfer in one shared record, so a change made through any handle
 * copy shows in them all. Numbers are atomics, the result text has a short mutex, and the map has
 * an awaitable lock. Changes of status, result and map raise needsave after the change, while size
 * and speed leave it alone. A sampler coroutine turns a byte counter into the shown speed until
 * end_sampler cancels it.
 */
#include "vasklib/src/mgr/up_down.hpp"

#include <nlohmann/json.hpp>

#include "qentutil/src/asyncs/utils.hpp"
#include "vasklib/src/utils/utf8.hpp"

namespace vasklib::mgr::up_down {

UpDownItStatus::UpDownItStatus() : inner_(std::make_shared<Inner>()) {}

UpDownItStatus UpDownItStatus::new_stat(std::int32_t status, std::optional<std::string> result,
                                        const std::optional<std::string>& databts) {
    auto in = std::make_shared<Inner>();
    in->status.store(status);
    if (result) in->result = utils::cut_utf8(*result, kResultCap);
    // The record starts out as needing a save; what was just read from a file does not need
    // writing back.
    in->needsave.store(false);
    if (databts) {
        // Nothing else holds the record yet: the map is filled without its lock.
        auto g = in->data_map.try_lock();
        // Parsing without exceptions: malformed text gives a value that is no object, so the map
        // stays empty.
        auto j = nlohmann::json::parse(*databts, nullptr, false);
        if (g && j.is_object()) {
            std::map<std::string, std::string> m;
            // Collected aside first, because one value that is not text drops the whole map:
            // {"a":"1","b":2} restores nothing, not just a.
            bool texts_only = true;
            for (auto it = j.begin(); it != j.end(); ++it) {
                if (!it.value().is_string()) {
                    texts_only = false;
                    break;
                }
                m.emplace(it.key(), it.value().get<std::string>());
            }
            if (texts_only) **g = std::move(m);
        }
    }
    return UpDownItStatus(std::move(in));
}

void UpDownItStatus::set_status(std::int32_t code) const {
    inner_->status.exchange(code);
    inner_->needsave.store(true);
}

std::int32_t UpDownItStatus::status() const { return inner_->status.load(); }

bool UpDownItStatus::compare_set_status(std::int32_t from, std::int32_t to) const {
    // The strong form does not fail spuriously, so false means the code really differed. Nothing
    // is marked for saving then.
    if (!inner_->status.compare_exchange_strong(from, to)) return false;
    inner_->needsave.store(true);
    return true;
}

void UpDownItStatus::set_result(std::string_view text) const {
    // Cut before locking, so the mutex is held only for the move.
    std::string v = utils::cut_utf8(text, kResultCap);
    {
        std::lock_guard lk(inner_->result_mu);
        inner_->result = std::move(v);
    }
    inner_->needsave.store(true);
}

std::optional<std::string> UpDownItStatus::result() const {
    std::lock_guard lk(inner_->result_mu);
    return inner_->result;
}

void UpDownItStatus::clean_result() const {
    bool had = false;
    {
        std::lock_guard lk(inner_->result_mu);
        had = inner_->result.has_value();
        inner_->result.reset();
    }
    if (had) inner_->needsave.store(true);
}

void UpDownItStatus::errstat(std::string_view text) const {
    std::int32_t cur = inner_->status.load();
    // A failed exchange reloads cur. If 1 was read and a stop stores 6 meanwhile, the next pass
    // sees 6 and writes the stop text.
    for (;;) {
        if (cur == kStopped) {
            set_result(texts::STOPPED);
            return;
        }
        if (inner_->status.compare_exchange_weak(cur, kFailed)) break;
    }
    inner_->needsave.store(true);
    set_result(text);
}

void UpDownItStatus::set_size(std::uint64_t n) const { inner_->size.store(n); }
// fetch_add gives the count before the addition, hence the extra n: 100 plus 20 returns 120.
std::uint64_t UpDownItStatus::add_size(std::uint64_t n) const { return inner_->size.fetch_add(n) + n; }
std::uint64_t UpDownItStatus::size() const { return inner_->size.load(); }
void UpDownItStatus::set_speedln(std::uint64_t n) const { inner_->speedln.store(n); }
std::uint64_t UpDownItStatus::speedln() const { return inner_->speedln.load(); }
bool UpDownItStatus::needsave() const { return inner_->needsave.load(); }
void UpDownItStatus::willsave() const { inner_->needsave.store(true); }

boost::asio::awaitable<void> UpDownItStatus::set_data(std::string key, std::string value) const {
    // The coroutine's own reference keeps the record alive while it waits, even if the handle is
    // gone by then.
    auto in = inner_;
    {
        auto g = co_await in->data_map.lock();
        (*g)[std::move(key)] = std::move(value);
    }
    in->needsave.store(true);
}

boost::asio::awaitable<std::optional<std::string>> UpDownItStatus::get_data(std::string key) const {
    auto in = inner_;
    auto g = co_await in->data_map.lock();
    auto it = g->find(key);
    if (it == g->end()) co_return std::nullopt;
    co_return it->second;
}

boost::asio::awaitable<std::optional<std::string>> UpDownItStatus::databts() const {
    auto in = inner_;
    auto g = co_await in->data_map.lock();
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : *g) j[k] = v;
    // Invalid UTF-8 in a value is replaced, where the default handling would throw.
    co_return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<void> sample_speed(const UpDownItStatus& st, std::atomic<std::uint64_t>& counter,
                                          qentutil::Context sctx, std::chrono::milliseconds period) {
    while (!sctx.done()) {
        // Read and reset in one step, so bytes counted at the same moment fall into the next
        // period. The figure is bytes per period, not scaled to a second.
        st.set_speedln(counter.exchange(0));
        co_await qentutil::asyncs::utils::waitctxs(sctx, period);
    }
    st.set_speedln(0);
}

boost::asio::awaitable<void> end_sampler(qentutil::asyncs::runtime::JoinHandle<void>& smp, const UpDownItStatus& st) {
    smp.abort();
    try {
        co_await smp.wait();
    } catch (const std::exception&) {
    }
    // Cancelled in its wait, the sampler did not get to its own last 0.
    st.set_speedln(0);
}

}  // namespace vasklib::mgr::up_down
