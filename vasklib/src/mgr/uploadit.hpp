// The upload task item.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vasklib/src/entity.hpp"
#include "vasklib/src/mgr/up_down.hpp"
#include "vasklib/src/route/bean.hpp"

namespace vasklib::mgr::uploadit {

inline constexpr const char* SLV_NAME = "slv_name";

// md5 of info.uid, info.tid, info.path, info.sign, info.times and the local salt.
std::string up_sign(const route::bean::UpcheckReqInfo& info);

// One upload task. Copies share the status.
struct UploadTaskIt {
    std::string fltms;
    std::string sign;
    route::bean::UpcheckReqInfo info;
    up_down::UpDownItStatus status;

    // A new task: stamped now, signed, waiting, needing a save.
    static UploadTaskIt create(route::bean::UpcheckReqInfo info);
    // A stored task: a code below 5 comes back as stopped (6); a stored
    // slv_name replaces the one in databts.
    static boost::asio::awaitable<UploadTaskIt> from_files(entity::UploadTaskItFile file);

    const std::string& tid() const { return info.tid; }
    boost::asio::awaitable<std::optional<std::string>> slv_name() const;
    boost::asio::awaitable<void> set_slv_name(std::string name) const;
    boost::asio::awaitable<entity::UploadTaskItFile> json_info() const;
};

}  // namespace vasklib::mgr::uploadit
