/*
 * Converts upload tasks between their live form and the stored record, and signs new ones. A live
 * item keeps slv_name as one entry of its status data, not as a field of its own: json_info copies
 * it out into the record, and from_files puts it back.
 */
#include "vasklib/src/mgr/uploadit.hpp"

#include "buildcfg.hpp"
#include "qentutil/src/utils.hpp"
#include "vasklib/src/mgr/taskfiles.hpp"

namespace vasklib::mgr::uploadit {

std::string up_sign(const route::bean::UpcheckReqInfo& info) {
    return qentutil::utils::md5str(info.uid + info.tid + info.path + info.sign + info.times +
                                   buildcfg::LOCAL_SIGN_SALT);
}

UploadTaskIt UploadTaskIt::create(route::bean::UpcheckReqInfo info) {
    UploadTaskIt it;
    it.fltms = taskfiles::fltms_now();
    // Must come before the move below, or the sign would be computed over moved-from strings.
    it.sign = up_sign(info);
    it.info = std::move(info);
    return it;
}

boost::asio::awaitable<UploadTaskIt> UploadTaskIt::from_files(entity::UploadTaskItFile file) {
    UploadTaskIt it;
    // No run is in progress for a task just read from a file, so a stored 2 becomes 6, while a
    // stored 5 stays 5.
    const std::int32_t code = file.status < up_down::kFinished ? up_down::kStopped : file.status;
    it.status = up_down::UpDownItStatus::new_stat(code, std::move(file.result), file.databts);
    it.fltms = std::move(file.fltms);
    it.sign = std::move(file.sign);
    it.info = std::move(file.info);
    // Has to follow the building of the status above, because the name is written into that
    // status's data.
    if (file.slv_name) co_await it.set_slv_name(std::move(*file.slv_name));
    co_return it;
}

boost::asio::awaitable<std::optional<std::string>> UploadTaskIt::slv_name() const {
    co_return co_await status.get_data(SLV_NAME);
}

// Const because the item itself does not change: the name goes into the status, so copies of the
// item see it too.
boost::asio::awaitable<void> UploadTaskIt::set_slv_name(std::string name) const {
    co_await status.set_data(SLV_NAME, std::move(name));
}

boost::asio::awaitable<entity::UploadTaskItFile> UploadTaskIt::json_info() const {
    entity::UploadTaskItFile f;
    f.fltms = fltms;
    f.sign = sign;
    f.info = info;
    f.status = status.status();
    f.result = status.result();
    f.databts = co_await status.databts();
    f.slv_name = co_await slv_name();
    co_return f;
}

}  // namespace vasklib::mgr::uploadit
