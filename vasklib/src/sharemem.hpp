// The single-instance mailbox: the first launch creates a small named shared
// block and listens on it; a later launch writes its arguments into it and
// ends. The block itself is made, opened and closed by the host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qentutil/src/contianer.hpp"
#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"

namespace vasklib::sharemem {

inline constexpr const char* LOG_TARGET = "vasklib::sharemem";

inline constexpr std::uint8_t MAILBOX_EMPTY = 0;
inline constexpr std::uint8_t MAILBOX_NOTIFY = 1;
inline constexpr std::uint8_t MAILBOX_PAYLOAD = 2;

inline constexpr std::size_t MAILBOX_SIZE = 2048;
inline constexpr std::size_t HEADER_SIZE = 5;
inline constexpr std::size_t MAX_WRITE_PAYLOAD = 2037;
inline constexpr std::size_t MAX_READ_PAYLOAD = MAILBOX_SIZE - HEADER_SIZE;  // 2043

inline constexpr std::string_view UNINSTALL_ARG = "onUninstallNeedExist";

// start() outcomes besides 0 (first instance, listener running).
inline constexpr std::int32_t STAT_UNINSTALL_GONE = -1;
inline constexpr std::int32_t STAT_OTHER_RUNS = -2;

namespace texts {
inline constexpr std::string_view SHARE_MEM_ERR = "share mem err";
inline constexpr std::string_view GET_ARGS_LOG = "share mem run get args:ln={},tms={}";
inline constexpr std::string_view SEND_ARGS_ERR_LOG = "share mem run send_args_fun err:{}";
inline constexpr std::string_view NIL_TIMES = "<nil>";
}  // namespace texts

struct ShareTuning {
    std::chrono::milliseconds probe_sleep{100};      // after each open in uninstall mode
    std::chrono::milliseconds uninstall_period{500}; // between knocks in uninstall mode
    std::chrono::milliseconds send_wait{3000};       // longest wait for an empty mailbox
    std::chrono::milliseconds send_step{100};
    std::chrono::milliseconds listen_step{200};      // listener poll while empty
};

// What the listener found in the mailbox.
struct Knock {
    std::uint8_t state = MAILBOX_EMPTY;
    std::optional<std::string> payload;  // only for a usable state-2 payload
    std::uint32_t length = 0;
};

// Writes this launch's payload into a mailbox view: length and bytes first,
// the state byte last. A payload that does not fit becomes a bare knock.
void write_payload(std::uint8_t* view, std::optional<std::string_view> json);
// Takes what a mailbox view holds and frees it for the next writer.
Knock take_knock(std::uint8_t* view);
// The payload object {"times","args"} for an argument list; nullopt when it
// cannot be written.
std::optional<std::string> payload_json(const std::vector<std::string>& args);
// The string members of "args" and the "times" text of a received payload;
// nullopt when it is not a JSON object.
struct Parsed {
    std::string times;
    std::vector<std::string> args;
};
std::optional<Parsed> parse_payload(std::string_view json);

struct Inner {
    qentutil::Context ctx;
    std::mutex mu;
    void* handle = nullptr;
    std::uint8_t* view = nullptr;
    std::vector<std::string> args;
    ShareTuning tuning;

    Inner(qentutil::Context c, std::vector<std::string> a, ShareTuning t)
        : ctx(std::move(c)), args(std::move(a)), tuning(t) {}
    // The last handle gives back a block it still holds.
    ~Inner();
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;
};

class ShareMemory {
public:
    // ctx := a child of app_ctx; no block held. args default to the process's own.
    explicit ShareMemory(const qentutil::Context& app_ctx, ShareTuning tuning = {},
                         std::optional<std::vector<std::string>> args = std::nullopt);

    // 0: first instance, listener running; -1: uninstall mode and no instance
    // runs (any more); -2: another instance runs and got this launch's
    // arguments; error "share mem err" when the block can be neither opened
    // nor created.
    qentutil::io::Result<std::int32_t> start() const;
    // Writes this process's arguments into the held block; gives up silently
    // after the wait for an empty mailbox.
    void sends() const;
    // The listener loop; closes the block when the context ends.
    void start_nor() const;

    const qentutil::Context& ctx() const { return inner_->ctx; }

private:
    bool open_block() const;
    void close_block() const;

    qentutil::contianer::ArcMut<Inner> inner_;
};

}  // namespace vasklib::sharemem
