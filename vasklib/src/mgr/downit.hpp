// The download task item.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vasklib/src/entity.hpp"
#include "vasklib/src/mgr/up_down.hpp"
#include "vasklib/src/route/bean.hpp"

namespace vasklib::mgr::downit {

inline constexpr const char* LOG_TARGET = "vasklib::mgr::downit";

// md5 of tns.tid, tns.sign, tns.tms and the local salt.
std::string down_sign(const route::bean::DowntaskTns& tns);

// One download task. Copies share the status.
struct DownloadTaskIt {
    std::optional<std::string> uid;
    std::string fltms;
    std::string sign;
    route::bean::DowntaskTns tns;
    route::bean::DowntaskLoc loc;
    up_down::UpDownItStatus status;

    // A new task: stamped now, signed, waiting, needing a save.
    static DownloadTaskIt create(std::optional<std::string> uid, route::bean::DowntaskTns tns,
                                 route::bean::DowntaskLoc loc);
    // A stored task: a code below 5 comes back as stopped (6).
    static DownloadTaskIt from(entity::DownloadTaskItFile file);

    const std::string& tid() const { return tns.tid; }
    boost::asio::awaitable<entity::DownloadTaskItFile> json_info() const;
};

}  // namespace vasklib::mgr::downit
