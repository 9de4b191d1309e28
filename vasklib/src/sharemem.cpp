/*
 * Lets a later launch hand its arguments to the instance already running, through one shared block
 * used as a single-slot mailbox. The state byte at offset 0 decides whose turn it is: a sender
 * waits for empty, writes, then sets the state, and the listener copies the content out and sets
 * it back to empty. Starting tries to open the block first and creates it only when that fails, so
 * the creator becomes the listener. The handle and view are shared by all copies of the object and
 * change under its mutex.
 */
#include "vasklib/src/sharemem.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "qentutil/src/utils.hpp"
#include "vaskc.h"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/utilc.hpp"
#include "vasklib/src/utils/args.hpp"

namespace vasklib::sharemem {

namespace {

// Acquire pairs with the release in store_state: a reader that sees MAILBOX_PAYLOAD also sees the
// length and bytes written before it.
std::uint8_t load_state(std::uint8_t* view) {
    return std::atomic_ref<std::uint8_t>(view[0]).load(std::memory_order_acquire);
}

void store_state(std::uint8_t* view, std::uint8_t s) {
    std::atomic_ref<std::uint8_t>(view[0]).store(s, std::memory_order_release);
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

void write_payload(std::uint8_t* view, std::optional<std::string_view> json) {
    if (!json.has_value() || json->size() > MAX_WRITE_PAYLOAD) {
        store_state(view, MAILBOX_NOTIFY);
        return;
    }
    const auto len = qentutil::utils::i2_byte(static_cast<std::int64_t>(json->size()), 4);
    std::memcpy(view + 1, len.data(), 4);
    std::memcpy(view + HEADER_SIZE, json->data(), json->size());
    store_state(view, MAILBOX_PAYLOAD);
}

Knock take_knock(std::uint8_t* view) {
    Knock k;
    k.state = load_state(view);
    if (k.state == MAILBOX_EMPTY) return k;
    if (k.state == MAILBOX_PAYLOAD) {
        // Most significant byte first: bytes 0, 0, 1, 44 give 1 * 256 + 44 = 300.
        k.length = (std::uint32_t(view[1]) << 24) | (std::uint32_t(view[2]) << 16) | (std::uint32_t(view[3]) << 8) |
                   std::uint32_t(view[4]);
        // The length comes from shared memory, so it is bounded before the copy: 5 header bytes
        // plus 2043 fill the 2048-byte block exactly. A larger length leaves the payload unset,
        // but the mailbox is still freed.
        if (k.length <= MAX_READ_PAYLOAD) {
            k.payload.emplace(reinterpret_cast<const char*>(view + HEADER_SIZE), k.length);
        }
    }
    // Must come after the copy, because a writer may overwrite the block as soon as it reads
    // empty.
    store_state(view, MAILBOX_EMPTY);
    return k;
}

std::optional<std::string> payload_json(const std::vector<std::string>& args) {
    try {
        nlohmann::json obj = {
            {"times", qentutil::utils::strftime(std::chrono::system_clock::now(), "%+")},
            {"args", args},
        };
        return obj.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // an argument that is not UTF-8
    }
}

std::optional<Parsed> parse_payload(std::string_view json) {
    // With exceptions turned off, malformed text yields a discarded value instead of a throw.
    nlohmann::json v = nlohmann::json::parse(json, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    Parsed p;
    auto t = v.find("times");
    p.times = (t != v.end() && t->is_string()) ? t->get<std::string>() : std::string(texts::NIL_TIMES);
    auto a = v.find("args");
    if (a != v.end() && a->is_array()) {
        for (const auto& e : *a) {
            // Members of other types are dropped and the rest keep their order: ["a", 3, "b"]
            // gives a and b.
            if (e.is_string()) p.args.push_back(e.get<std::string>());
        }
    }
    return p;
}

Inner::~Inner() {
    if (handle != nullptr || view != nullptr) qentcpp_sharemem_close(handle, view);
}

ShareMemory::ShareMemory(const qentutil::Context& app_ctx, ShareTuning tuning,
                         std::optional<std::vector<std::string>> args)
    : inner_(qentutil::contianer::ArcMut<Inner>::make(qentutil::Context::background(app_ctx),
                                                       args ? std::move(*args) : utils::process_args(),
                                                       tuning)) {}

// Replaces whatever pair is held without closing it, so a caller that opens repeatedly must call
// close_block in between.
bool ShareMemory::open_block() const {
    void* handle = nullptr;
    std::uint8_t* view = nullptr;
    if (qentcpp_sharemem_open(&handle, &view) != 0) return false;
    std::lock_guard lk(inner_->mu);
    inner_->handle = handle;
    inner_->view = view;
    return true;
}

// The pair is swapped for nulls under the lock, so a second call or the destructor finds nothing
// left and the block is closed once.
void ShareMemory::close_block() const {
    void* handle;
    std::uint8_t* view;
    {
        std::lock_guard lk(inner_->mu);
        handle = std::exchange(inner_->handle, nullptr);
        view = std::exchange(inner_->view, nullptr);
    }
    if (handle != nullptr || view != nullptr) qentcpp_sharemem_close(handle, view);
}

qentutil::io::Result<std::int32_t> ShareMemory::start() const {
    const auto& args = inner_->args;
    const ShareTuning& t = inner_->tuning;
    if (args.size() >= 2 && args[1] == UNINSTALL_ARG) {
        // Keep knocking until the running instance has quit and its block is gone.
        while (!inner_->ctx.done()) {
            bool opened = open_block();
            sleep_for(t.probe_sleep);
            if (!opened) return STAT_UNINSTALL_GONE;
            sends();
            close_block();
            sleep_for(t.uninstall_period);
        }
    }
    if (open_block()) {
        // The block stays held after this return; Inner's destructor closes it when the last copy
        // goes.
        sends();
        return STAT_OTHER_RUNS;
    }
    void* handle = nullptr;
    std::uint8_t* view = nullptr;
    if (qentcpp_sharemem_create(&handle, &view) != 0) {
        return qentutil::io::IoError::other(std::string(texts::SHARE_MEM_ERR));
    }
    {
        std::lock_guard lk(inner_->mu);
        inner_->handle = handle;
        inner_->view = view;
    }
    // The thread owns a copy of this object, which keeps Inner and the mapped view alive after the
    // caller drops its own.
    std::thread([self = *this] { self.start_nor(); }).detach();
    return 0;
}

void ShareMemory::sends() const {
    std::uint8_t* view;
    {
        std::lock_guard lk(inner_->mu);
        view = inner_->view;
    }
    if (view == nullptr) return;
    const ShareTuning& t = inner_->tuning;
    auto wait = qentutil::Context::with_timeout(inner_->ctx, t.send_wait);
    // The state is tested before the timeout, so a mailbox that is already empty is written at
    // once. With the default 3000 ms wait and 100 ms step, a full one is polled about 30 times.
    while (load_state(view) != MAILBOX_EMPTY) {
        if (wait.done()) return;
        sleep_for(t.send_step);
    }
    write_payload(view, payload_json(inner_->args));
}

void ShareMemory::start_nor() const {
    auto log = logs::target(LOG_TARGET);
    std::uint8_t* view;
    {
        std::lock_guard lk(inner_->mu);
        view = inner_->view;
    }
    while (view != nullptr && !inner_->ctx.done()) {
        Knock k = take_knock(view);
        if (k.state == MAILBOX_EMPTY) {
            sleep_for(inner_->tuning.listen_step);
            continue;
        }
        (void)utilc::wnd_sendmsg_main(0, QENT_WM_SHOW_FRONT, 0, 0);
        if (!k.payload.has_value()) continue;
        auto parsed = parse_payload(*k.payload);
        if (!parsed.has_value()) continue;
        log->debug(fmt::runtime(texts::GET_ARGS_LOG), k.length, parsed->times);
        auto r = utils::send_args_fun(parsed->args);
        if (!r.ok()) log->error(fmt::runtime(texts::SEND_ARGS_ERR_LOG), r.error().msg);
    }
    close_block();
}

}  // namespace vasklib::sharemem
