#include "vasklib/src/mgr/downit.hpp"

#include "buildcfg.hpp"
#include "qentutil/src/utils.hpp"
#include "vasklib/src/mgr/taskfiles.hpp"

namespace vasklib::mgr::downit {

std::string down_sign(const route::bean::DowntaskTns& tns) {
    return qentutil::utils::md5str(tns.tid + tns.sign + tns.tms + buildcfg::LOCAL_SIGN_SALT);
}

DownloadTaskIt DownloadTaskIt::create(std::optional<std::string> uid, route::bean::DowntaskTns tns,
                                      route::bean::DowntaskLoc loc) {
    DownloadTaskIt it;
    it.uid = std::move(uid);
    it.fltms = taskfiles::fltms_now();
    it.sign = down_sign(tns);
    it.tns = std::move(tns);
    it.loc = std::move(loc);
    return it;
}

DownloadTaskIt DownloadTaskIt::from(entity::DownloadTaskItFile file) {
    DownloadTaskIt it;
    const std::int32_t code = file.status < up_down::kFinished ? up_down::kStopped : file.status;
    it.status = up_down::UpDownItStatus::new_stat(code, std::move(file.result), file.databts);
    it.uid = std::move(file.uid);
    it.fltms = std::move(file.fltms);
    it.sign = std::move(file.sign);
    it.tns = std::move(file.tns);
    it.loc = std::move(file.loc);
    return it;
}

boost::asio::awaitable<entity::DownloadTaskItFile> DownloadTaskIt::json_info() const {
    entity::DownloadTaskItFile f;
    f.uid = uid;
    f.fltms = fltms;
    f.sign = sign;
    f.tns = tns;
    f.loc = loc;
    f.status = status.status();
    f.result = status.result();
    f.databts = co_await status.databts();
    co_return f;
}

}  // namespace vasklib::mgr::downit
