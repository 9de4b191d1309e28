/*
 * Keeps the tasks of two queues, downloads and uploads, as one JSON file per task, so they can be
 * loaded again after a restart. Templates do the work for both kinds: the public overloads pick
 * the task type, and a table of folder names and message texts supplies the rest. Writing goes
 * from the task's record through a temporary file to a rename, and blocking file work runs on the
 * runtime's blocking pool. Each task carries a gate that puts its writes and its removal in order;
 * once a task is forgotten, later writes are refused or skipped. Loading lists the folder, sweeps
 * stale temporary files, reads in runs, drops bad or duplicate records, and hands the remaining
 * tasks to the caller's callback at the end.
 */
#include "vasklib/src/mgr/taskfiles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qentutil/src/asyncs/fs.hpp"
#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/utils.hpp"
#include "vasklib/src/entity/jsonrec.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/mgr/downit.hpp"
#include "vasklib/src/mgr/uploadit.hpp"
#include "vasklib/src/utils/files.hpp"
#include "vasklib/src/utils/paths.hpp"

namespace vasklib::mgr::taskfiles {

namespace fs = std::filesystem;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;

namespace {

// Longest single path component accepted, counted in bytes.
constexpr std::size_t kNameMax = 255;
constexpr std::string_view kTmpSuffix = ".tmp";

// What differs between the two kinds of task file.
struct Kind {
    const char* log_target;
    // Relative to the data path that callers pass in.
    std::string_view dir;
    // Error text for a push that is refused, whether for its names, its size or a closed gate.
    std::string_view bad;
    std::string_view read_dir_err;
    std::string_view start;
    std::string_view open_err;
    std::string_view read_err;
    std::string_view json_err;
};

constexpr Kind kDown{"vasklib::mgr::downs", DOWN_DIR, texts::DOWN_BAD, texts::DOWN_READ_DIR_ERR,
                     texts::DOWN_START, texts::DOWN_OPEN_ERR, texts::DOWN_READ_ERR, texts::DOWN_JSON_ERR};
constexpr Kind kUp{"vasklib::mgr::uploads", UP_DIR, texts::UP_BAD, texts::UP_READ_DIR_ERR,
                   texts::UP_START, texts::UP_OPEN_ERR, texts::UP_READ_ERR, texts::UP_JSON_ERR};

// Overloads let the templates find the table entry from the task's type alone.
const Kind& kind_of(const downit::DownloadTaskIt&) { return kDown; }
const Kind& kind_of(const uploadit::UploadTaskIt&) { return kUp; }

// Filesystem errors on POSIX carry errno values, so the number can be passed on directly.
IoError from_ec(const std::error_code& ec) { return qentutil::io::from_errno(ec.value()); }

// Writers hold it shared while their temporary file exists. The loader's sweep
// of temporary files left by a crash holds it alone, so a file being written
// at that moment (a push during start-up) is never taken for a stale one.
std::shared_mutex& temp_files_mu() {
    // One lock serves both kinds, so a sweep of one folder also waits for writes in the other.
    static std::shared_mutex mu;
    return mu;
}

// The leading dot and the suffix are what the loader's sweep looks for, so both places must change
// together. For "20240305-070809-abc" this gives ".20240305-070809-abc.tmp".
std::string tmp_name(std::string_view name) { return fmt::format(".{}{}", name, kTmpSuffix); }

// Both parts end up in a path, so each must be a plain component. The length test uses the
// temporary name because it is the longer one, by 5 bytes: a record name may have 250 bytes, which
// with a 15-byte stamp and the dash leaves 234 for the tid.
bool stamp_and_id_ok(std::string_view fltms, std::string_view tid) {
    return utils::is_safe_component(fltms) && utils::is_safe_component(tid) &&
           tmp_name(file_name(fltms, tid)).size() <= kNameMax;
}

// The folder for a new file: a plain file of its name goes, missing parents are made.
Result<void> make_dir(const fs::path& dir) {
    std::error_code ec;
    // The status error is not checked, because a missing folder is the normal first case and
    // create_directories resets the code.
    if (fs::is_regular_file(fs::symlink_status(dir, ec))) {
        fs::remove(dir, ec);
        if (ec) return from_ec(ec);
    }
    fs::create_directories(dir, ec);
    if (ec) return from_ec(ec);
    return qentutil::io::ok();
}

// Writes the text beside the file, to the disk, then over the file.
Result<void> write_atomic(const fs::path& dir, const std::string& name, const std::string& text) {
    // Held until return, so it covers the temporary file from its creation to its rename or
    // unlink.
    std::shared_lock writing(temp_files_mu());
    const fs::path tmp = dir / tmp_name(name);
    // The temporary name is fixed per record, so two writers of one record would truncate each
    // other's text. Callers prevent this by holding the task's gate across the whole write.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return qentutil::io::from_errno(errno);
    // The error argument is built before the body runs, so the close and unlink here cannot change
    // the errno being reported.
    auto fail = [&](IoError e) -> Result<void> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return e;
    };
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t left = text.size();
    // One write may take just part of the text. With 10 bytes and a first write of 6, p moves on
    // by 6 and the next round offers the last 4.
    while (left > 0) {
        auto n = qentutil::asyncs::fs::write_fd(fd, p, left);
        if (!n) return fail(std::move(n).error());
        // A write that takes nothing would leave the count unchanged and loop forever, so it
        // counts as a failure.
        if (*n == 0) return fail(IoError(ErrorKind::WriteZero, std::string(utils::files_texts::WRITE_ZERO)));
        p += *n;
        left -= *n;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on a file with missing content.
    if (::fsync(fd) != 0) return fail(qentutil::io::from_errno(errno));
    const int rc = ::close(fd);
    // Cleared before the result is tested, so that the failure path does not close the descriptor
    // a second time.
    fd = -1;
    if (rc != 0) return fail(qentutil::io::from_errno(errno));
    // Rename replaces an older record in one step, so a reader sees either the old text or the new
    // one.
    if (::rename(tmp.c_str(), (dir / name).c_str()) != 0) return fail(qentutil::io::from_errno(errno));
    return qentutil::io::ok();
}

template <class Item>
fs::path dir_of(const fs::path& datapath, const Item& it) {
    return datapath / kind_of(it).dir;
}

// First write of a task. Unlike a save, it creates the folder and reports every refusal or failure
// to its caller.
template <class Item>
boost::asio::awaitable<Result<void>> push_write_item(fs::path datapath, Item it, TaskFileTuning tuning) {
    const Kind& k = kind_of(it);
    if (!names_ok(it)) co_return IoError::other(std::string(k.bad));
    const fs::path dir = dir_of(datapath, it);
    auto mk = [dir] { return make_dir(dir); };
    auto made = co_await qentutil::asyncs::runtime::spawn_blocking(mk);
    if (!made) co_return made;
    // Held until the write job is done. A true value means the task has been forgotten, and
    // writing now would bring its file back.
    auto gate = co_await it.status.file_gate().lock();
    if (*gate) co_return IoError::other(std::string(k.bad));
    const auto rec = co_await it.json_info();
    const std::string text = entity::jsonrec::serialize(rec);
    // The same limit applies when loading, so a record that is written here is never too large to
    // be read back.
    if (text.size() > tuning.read_limit) co_return IoError::other(std::string(k.bad));
    const std::string name = file_name(it.fltms, it.tid());
    auto job = [dir, name, text] { return write_atomic(dir, name, text); };
    co_return co_await qentutil::asyncs::runtime::spawn_blocking(job);
}

// Rewrites the record of a task already pushed. Nothing is returned: a task that needs no save,
// has no sign or has unusable names is skipped silently, and write failures go to the debug log.
template <class Item>
boost::asio::awaitable<void> save_item(fs::path datapath, Item it, TaskFileTuning tuning) {
    if (!it.status.needsave() || it.sign.empty() || !names_ok(it)) co_return;
    auto log = logs::target(kind_of(it).log_target);
    // The clock starts before the wait for the gate, so time spent queuing behind another write
    // counts against the timeout.
    const auto ctx = qentutil::Context::with_timeout(std::nullopt, tuning.save_timeout);
    const std::string name = file_name(it.fltms, it.tid());
    // The record is taken under the gate, so a later save never writes an older state.
    auto gate = co_await it.status.file_gate().lock();
    if (*gate) co_return;
    const auto rec = co_await it.json_info();
    const std::string text = entity::jsonrec::serialize(rec);
    if (text.size() > tuning.read_limit) {
        log->debug(fmt::runtime(texts::SAVE_ERR), it.tid(), "record too large");
        co_return;
    }
    // Last look at the timeout. A write that has started runs to its end, since the job does not
    // get the context.
    if (auto e = ctx.done_err(); !e) co_return;
    const fs::path dir = dir_of(datapath, it);
    auto job = [dir, name, text] { return write_atomic(dir, name, text); };
    auto r = co_await qentutil::asyncs::runtime::spawn_blocking(job);
    if (!r) log->debug(fmt::runtime(texts::SAVE_ERR), it.tid(), r.error().msg);
}

template <class Item>
boost::asio::awaitable<Result<void>> forget_item(fs::path datapath, Item it) {
    // Waits for a write in progress, then closes the gate for good, so a save that comes later
    // cannot recreate the file. The task arrives by value, so this depends on copies of a task
    // sharing one gate.
    auto gate = co_await it.status.file_gate().lock();
    *gate = true;
    // Such names are refused by the writers, so there is no file to remove, and building a path
    // from them could point outside the folder. The gate is closed even so.
    if (!stamp_and_id_ok(it.fltms, it.tid())) co_return qentutil::io::ok();
    const fs::path dir = dir_of(datapath, it);
    const std::string name = file_name(it.fltms, it.tid());
    auto job = [dir, name]() -> Result<void> {
        std::error_code ec;
        fs::remove(dir / tmp_name(name), ec);
        // This call resets the code, so the result reflects the record file alone. A file that
        // does not exist is no error, which lets a task be forgotten twice.
        fs::remove(dir / name, ec);
        if (ec) return from_ec(ec);
        return qentutil::io::ok();
    };
    co_return co_await qentutil::asyncs::runtime::spawn_blocking(job);
}

// ---- loader ----

enum class EntryType { File, Other, Unknown };

struct Listing {
    std::optional<IoError> open_err;  // the folder could not be listed
    std::vector<std::pair<std::string, EntryType>> entries;
    std::optional<IoError> next_err;  // listing stopped early
};

// Two levels of failure: err makes the loader return an error, while an open_err in the listing is
// logged and the load ends as a success with no tasks.
struct DirCheck {
    std::optional<IoError> err;  // returned by the loader
    Listing listing;
};

// Folder checks, listing, and removal of temporary files left by a crash.
DirCheck check_and_list(const fs::path& dir) {
    DirCheck out;
    std::error_code ec;
    auto st = fs::symlink_status(dir, ec);
    // A missing folder is reported as ENOENT, whether or not the status call set an error itself.
    // The loader does not create it.
    if (ec || !fs::exists(st)) {
        out.err = ec ? from_ec(ec) : qentutil::io::from_errno(ENOENT);
        return out;
    }
    // The status is that of the entry itself, so a symbolic link also lands here and is replaced
    // by an empty folder.
    if (!fs::is_directory(st)) {
        fs::remove(dir, ec);
        fs::create_directories(dir, ec);
        if (ec) {
            out.err = from_ec(ec);
            return out;
        }
    }
    fs::directory_iterator di(dir, ec);
    if (ec) {
        out.listing.open_err = from_ec(ec);
        return out;
    }
    std::vector<fs::path> temps;
    for (; di != fs::directory_iterator(); di.increment(ec)) {
        // A failed increment also turns the iterator into the end iterator, so the loop may stop
        // without reaching this test. The code keeps its value either way and is turned into
        // next_err below.
        if (ec) break;
        const std::string name = di->path().filename().string();
        // A separate code, so that one entry with an unreadable status does not look like the end
        // of the listing.
        std::error_code sec;
        auto est = di->symlink_status(sec);
        EntryType t = sec ? EntryType::Unknown : fs::is_regular_file(est) ? EntryType::File : EntryType::Other;
        // An entry of unknown type is swept by its name alone; folders and links with such a name
        // are left.
        if (t != EntryType::Other && name.starts_with('.') && name.ends_with(kTmpSuffix)) {
            temps.push_back(di->path());
            continue;
        }
        out.listing.entries.emplace_back(name, t);
    }
    if (!temps.empty()) {
        // Taken after the listing on purpose: waiting here lets writers finish, and by then their
        // temporary files have been renamed or unlinked. What still exists under the lock has no
        // writer.
        std::unique_lock sweeping(temp_files_mu());
        std::error_code sec;
        for (const auto& p : temps) fs::remove(p, sec);
    }
    if (ec) out.listing.next_err = from_ec(ec);
    return out;
}

// One file of the folder as the loader read it.
struct ReadFile {
    enum class State { Opened, OpenFailed, ReadFailed };
    State state = State::Opened;
    std::string data;  // at most the read limit and one byte more
};

// Reads a run of files in one job on the blocking pool: one hop per run, not
// three per file. A context that ends fails the reads still to come.
std::vector<ReadFile> read_files(const fs::path& dir, const std::vector<std::string>& names,
                                 std::size_t limit, const qentutil::Context& ctx) {
    // Results keep the order of the names, so the loader can match them by index.
    std::vector<ReadFile> out(names.size());
    std::string buf;
    for (std::size_t i = 0; i < names.size(); ++i) {
        ReadFile& f = out[i];
        auto file = qentutil::asyncs::fs::File::open_blocking(
            dir / names[i], qentutil::asyncs::fs::OpenOptions::reading());
        if (!file) {
            f.state = ReadFile::State::OpenFailed;
            continue;
        }
        if (ctx.done()) {
            f.state = ReadFile::State::ReadFailed;
            continue;
        }
        // One byte beyond the limit tells a full file from one that is too large. With a limit of
        // 100, a 100-byte file yields 100 bytes and then end of file, while a longer one fills all
        // 101.
        buf.resize(limit + 1);
        std::size_t got = 0;
        while (got < buf.size()) {
            auto n = qentutil::asyncs::fs::read_fd(
                file->fd(), reinterpret_cast<std::uint8_t*>(buf.data()) + got, buf.size() - got);
            if (!n) {
                f.state = ReadFile::State::ReadFailed;
                break;
            }
            if (*n == 0) break;
            got += *n;
        }
        // Copies just the bytes read, so the large buffer is reused and not kept per file.
        if (f.state == ReadFile::State::Opened) f.data.assign(buf.data(), got);
    }
    return out;
}

// Files read per job: enough to make the hop cheap, few enough to bound the memory.
constexpr std::size_t kReadRun = 256;

// These overloads hide where each record type keeps its contents, so the loader can be written
// once.
std::string sign_of(const entity::DownloadTaskItFile& f) { return downit::down_sign(f.tns); }
std::string sign_of(const entity::UploadTaskItFile& f) { return uploadit::up_sign(f.info); }
const std::string& tid_of(const entity::DownloadTaskItFile& f) { return f.tns.tid; }
const std::string& tid_of(const entity::UploadTaskItFile& f) { return f.info.tid; }
// Has nothing to wait for, but is awaitable because the upload version is, and the template awaits
// both alike.
boost::asio::awaitable<downit::DownloadTaskIt> item_of(entity::DownloadTaskItFile f) {
    co_return downit::DownloadTaskIt::from(std::move(f));
}
boost::asio::awaitable<uploadit::UploadTaskIt> item_of(entity::UploadTaskItFile f) {
    co_return co_await uploadit::UploadTaskIt::from_files(std::move(f));
}

template <class Rec, class Item>
boost::asio::awaitable<Result<void>> load_items(const Kind& k, qentutil::Context ctx, fs::path datapath,
                                                std::function<boost::asio::awaitable<void>(Item)> push,
                                                TaskFileTuning tuning) {
    auto log = logs::target(k.log_target);
    const fs::path dir = datapath / k.dir;
    auto list = [dir] { return check_and_list(dir); };
    DirCheck dc = co_await qentutil::asyncs::runtime::spawn_blocking(list);
    if (dc.err) co_return std::move(*dc.err);
    if (dc.listing.open_err) {
        log->error(fmt::runtime(k.read_dir_err), dir.string(), dc.listing.open_err->msg);
        co_return qentutil::io::ok();
    }
    log->debug(fmt::runtime(k.start), dir.string());

    // The file name is kept because a record may lie under a name other than the one its stamp and
    // tid would give.
    struct Loaded {
        std::string file;
        Item item;
    };
    std::vector<Loaded> loaded;
    // Maps a tid to its index in loaded. Entries are replaced in place and never erased, so the
    // indexes stay valid.
    std::map<std::string, std::size_t> by_tid;
    // The coroutine reads dir from this closure, so the closure must outlive it; each call is
    // awaited at once. Removal errors are ignored, and the file then stays for the next load.
    auto remove = [dir](std::string name) -> boost::asio::awaitable<void> {
        auto job = [dir, name] {
            std::error_code ec;
            fs::remove(dir / name, ec);
            return 0;
        };
        (void)co_await qentutil::asyncs::runtime::spawn_blocking(job);
    };
    std::vector<std::string> names;
    // Entries of unknown type are kept, and opening them decides.
    for (const auto& [name, type] : dc.listing.entries)
        if (type != EntryType::Other) names.push_back(name);
    std::vector<ReadFile> run;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        // Reads the next run when the previous one is used up. With 600 names, jobs start at 0,
        // 256 and 512, the last for 88 files; name 300 is then found at run[44].
        if (i % kReadRun == 0) {
            const auto from = names.begin() + static_cast<std::ptrdiff_t>(i);
            std::vector<std::string> part(
                from, from + static_cast<std::ptrdiff_t>(std::min(kReadRun, names.size() - i)));
            auto job = [dir, part = std::move(part), limit = tuning.read_limit, ctx] {
                return read_files(dir, part, limit, ctx);
            };
            run = co_await qentutil::asyncs::runtime::spawn_blocking(std::move(job));
        }
        ReadFile& file = run[i % kReadRun];
        if (file.state == ReadFile::State::OpenFailed) {
            log->error(k.open_err);
            continue;
        }
        if (file.state == ReadFile::State::ReadFailed) {
            log->error(k.read_err);
            continue;
        }
        const std::string_view data = file.data;
        // Left on disk, as are files that cannot be opened or read. Records that do not parse or
        // whose sign does not match are deleted.
        if (data.size() > tuning.read_limit) {
            log->error(fmt::runtime(texts::TOO_LARGE), name);
            continue;
        }
        entity::jsonrec::ReadLimits lim;
        lim.max_bytes = tuning.read_limit;
        auto rec = entity::jsonrec::deserialize<Rec>(data, lim);
        if (!rec) {
            log->error(k.json_err);
            co_await remove(name);
            continue;
        }
        // The sign is computed anew from the record's contents, so a record that no longer agrees
        // with its stored sign is not loaded.
        if (sign_of(*rec) != rec->sign) {
            log->error(fmt::runtime(texts::SIGN_ERR), tid_of(*rec));
            co_await remove(name);
            continue;
        }
        // The record is moved from here, so checks that need it must come earlier.
        Item item = co_await item_of(std::move(*rec));
        if (!names_ok(item)) {
            log->error(fmt::runtime(texts::UNSAFE), name);
            continue;
        }
        log->debug(fmt::runtime(texts::PUSH_LIST), item.tid());
        auto known = by_tid.find(item.tid());
        if (known == by_tid.end()) {
            by_tid.emplace(item.tid(), loaded.size());
            loaded.push_back({name, std::move(item)});
            continue;
        }
        // A tid twice: the later stamp stays; on a tie the file under its own name.
        Loaded& old = loaded[known->second];
        // Stamps compare as text: 20240102-080000 beats 20240101-090000, so the file of the
        // earlier stamp is dropped whichever was read first.
        const bool newer = item.fltms > old.item.fltms ||
                           (item.fltms == old.item.fltms && name == file_name(item.fltms, item.tid()));
        std::string drop = newer ? old.file : name;
        if (newer) old = Loaded{name, std::move(item)};
        log->warn(fmt::runtime(texts::DUPLICATE), drop);
        co_await remove(std::move(drop));
    }
    // Pushing waits until all files are read, because a later file may still replace an earlier
    // one. The callback thus gets each tid once, in no order it can rely on, since directory
    // listings have none.
    for (auto& l : loaded) co_await push(std::move(l.item));
    // A listing that broke off still delivers the tasks it found before the error is returned.
    if (dc.listing.next_err) co_return std::move(*dc.listing.next_err);
    co_return qentutil::io::ok();
}

}  // namespace

// Zero-padded fields from year to second, such as 20240305-070809, make text order the same as
// time order, which the loader's choice between duplicates needs. Tasks of the same second share a
// stamp and differ by tid in the file name.
std::string fltms_now() {
    return qentutil::utils::strftime_off(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S", 8);
}

std::string file_name(std::string_view fltms, std::string_view tid) { return fmt::format("{}-{}", fltms, tid); }

// A download must also leave room for its partial file's name: "_" and ".downloading" take 13
// bytes, so name and tid together may have 242. The target folder must be absolute, so it does not
// depend on the working directory.
bool names_ok(const downit::DownloadTaskIt& it) {
    return stamp_and_id_ok(it.fltms, it.tid()) && utils::is_safe_component(it.loc.name) &&
           fmt::format("{}_{}.downloading", it.loc.name, it.tid()).size() <= kNameMax &&
           fs::path(it.loc.downpath).is_absolute();
}

bool names_ok(const uploadit::UploadTaskIt& it) { return stamp_and_id_ok(it.fltms, it.tid()); }

// The overloads from here on are plain functions that move their arguments into the coroutine's
// own parameters, so the caller's objects need not outlive the call.
boost::asio::awaitable<Result<void>> push_write(fs::path datapath, downit::DownloadTaskIt it, TaskFileTuning tuning) {
    return push_write_item(std::move(datapath), std::move(it), tuning);
}
boost::asio::awaitable<Result<void>> push_write(fs::path datapath, uploadit::UploadTaskIt it, TaskFileTuning tuning) {
    return push_write_item(std::move(datapath), std::move(it), tuning);
}
boost::asio::awaitable<void> save(fs::path datapath, downit::DownloadTaskIt it, TaskFileTuning tuning) {
    return save_item(std::move(datapath), std::move(it), tuning);
}
boost::asio::awaitable<void> save(fs::path datapath, uploadit::UploadTaskIt it, TaskFileTuning tuning) {
    return save_item(std::move(datapath), std::move(it), tuning);
}
boost::asio::awaitable<Result<void>> forget(fs::path datapath, downit::DownloadTaskIt it) {
    return forget_item(std::move(datapath), std::move(it));
}
boost::asio::awaitable<Result<void>> forget(fs::path datapath, uploadit::UploadTaskIt it) {
    return forget_item(std::move(datapath), std::move(it));
}
// The record type cannot be deduced, so it is named here. It must match the task type and the
// table entry, as nothing checks that the entry passed belongs to these types.
boost::asio::awaitable<Result<void>> load_downs(qentutil::Context ctx, fs::path datapath, DownPush push,
                                                TaskFileTuning tuning) {
    return load_items<entity::DownloadTaskItFile, downit::DownloadTaskIt>(kDown, std::move(ctx), std::move(datapath),
                                                                          std::move(push), tuning);
}
boost::asio::awaitable<Result<void>> load_ups(qentutil::Context ctx, fs::path datapath, UpPush push,
                                              TaskFileTuning tuning) {
    return load_items<entity::UploadTaskItFile, uploadit::UploadTaskIt>(kUp, std::move(ctx), std::move(datapath),
                                                                        std::move(push), tuning);
}

}  // namespace vasklib::mgr::taskfiles
