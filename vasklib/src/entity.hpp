// The records the core keeps between runs (installation identity, sign-in,
// task files, transfer limits) and the task-list rows written for the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vasklib/src/entity/jsonrec.hpp"
#include "vasklib/src/route/bean.hpp"

namespace vasklib::entity {

using jsonrec::deserialize;
using jsonrec::serialize;

// Identity of the installation, stored under "app-infos".
struct AppInfo {
    // The four members are plain text, empty in a new object.
    std::string id;
    std::string random;
    std::string times;
    std::string sign;

    // Compares member by member, so a newly added member joins the comparison by itself;
    // json_record has to be extended by hand.
    bool operator==(const AppInfo&) const = default;

    // Ties each member to its JSON key. The reader also takes a record as an array filled by
    // position, so changing the order here changes the meaning of such input, and renaming a key
    // makes stored data under the old name count as unknown.
    static constexpr auto json_record() {
        return jsonrec::record("AppInfo", jsonrec::field<&AppInfo::id>("id"),
                               jsonrec::field<&AppInfo::random>("random"),
                               jsonrec::field<&AppInfo::times>("times"),
                               jsonrec::field<&AppInfo::sign>("sign"));
    }
};

// The sign-in record, stored under "cloud-token".
struct LoginTokenInfo {
    std::string token;
    std::string uid;
    // Kept as text, so code that needs to calculate with it has to parse it first.
    std::string times;
    std::string sign;

    bool operator==(const LoginTokenInfo&) const = default;

    // A member left out of this list is neither written nor read, yet operator== still compares
    // it.
    static constexpr auto json_record() {
        return jsonrec::record("LoginTokenInfo", jsonrec::field<&LoginTokenInfo::token>("token"),
                               jsonrec::field<&LoginTokenInfo::uid>("uid"),
                               jsonrec::field<&LoginTokenInfo::times>("times"),
                               jsonrec::field<&LoginTokenInfo::sign>("sign"));
    }
};

// One stored download task.
struct DownloadTaskItFile {
    // Empty and "" are different states here, and operator== tells them apart.
    std::optional<std::string> uid;
    std::string fltms;
    std::string sign;
    // tns and loc are values of their own, each under one key of this record, so their contents do
    // not mix with the keys beside them.
    route::bean::DowntaskTns tns;
    route::bean::DowntaskLoc loc;
    // Has an initializer because a plain integer would otherwise start out indeterminate in a
    // default-made object.
    std::int32_t status = 0;
    std::optional<std::string> result;
    std::optional<std::string> databts;

    bool operator==(const DownloadTaskItFile&) const = default;

    // The keys equal the member names, which makes a renamed member easy to mistake for a renamed
    // key: only the quoted text decides what is stored.
    static constexpr auto json_record() {
        using R = DownloadTaskItFile;
        return jsonrec::record("DownloadTaskItFile", jsonrec::field<&R::uid>("uid"),
                               jsonrec::field<&R::fltms>("fltms"), jsonrec::field<&R::sign>("sign"),
                               jsonrec::field<&R::tns>("tns"), jsonrec::field<&R::loc>("loc"),
                               jsonrec::field<&R::status>("status"),
                               jsonrec::field<&R::result>("result"),
                               jsonrec::field<&R::databts>("databts"));
    }
};

// One stored upload task.
struct UploadTaskItFile {
    std::string fltms;
    std::string sign;
    // The whole request sits under the single key "info"; its own fields are described by its own
    // type.
    route::bean::UpcheckReqInfo info;
    std::int32_t status = 0;
    // This and the two members below start out empty, which is distinct from holding an empty
    // string.
    std::optional<std::string> result;
    std::optional<std::string> databts;
    std::optional<std::string> slv_name;

    bool operator==(const UploadTaskItFile&) const = default;

    // Seven keys, one for each member; "slv_name" has no counterpart in the download record, and
    // that record's "uid", "tns" and "loc" have none here.
    static constexpr auto json_record() {
        using R = UploadTaskItFile;
        return jsonrec::record("UploadTaskItFile", jsonrec::field<&R::fltms>("fltms"),
                               jsonrec::field<&R::sign>("sign"), jsonrec::field<&R::info>("info"),
                               jsonrec::field<&R::status>("status"),
                               jsonrec::field<&R::result>("result"),
                               jsonrec::field<&R::databts>("databts"),
                               jsonrec::field<&R::slv_name>("slv_name"));
    }
};

// Transfer limits, read from "app-settings"; below 1 means no limit.
struct AppSettings {
    // The type is signed, so a stored -1 is a legal value and means no limit just as 0 does. A new
    // object therefore starts without limits.
    std::int32_t downlen = 0;
    std::int32_t upnlen = 0;

    bool operator==(const AppSettings&) const = default;

    // Only these two keys are taken from the stored settings by this record; the reader passes
    // over keys it does not know.
    static constexpr auto json_record() {
        return jsonrec::record("AppSettings", jsonrec::field<&AppSettings::downlen>("downlen"),
                               jsonrec::field<&AppSettings::upnlen>("upnlen"));
    }
};

// One row of the download list.
struct DownTaskResInfo {
    std::string tid;
    std::string name;
    std::string path;
    std::string flext;
    // 64 bits wide, so sizes of 4 GiB and more fit. A page that reads it as a JavaScript number
    // keeps it exact up to 2^53.
    std::uint64_t flsz = 0;
    // The one flag that starts out true: code that fills a row has to clear it explicitly.
    bool flexsit = true;
    std::int32_t status = 0;
    std::optional<std::string> result;
    // Has the same width as flsz, so the two can be compared or divided without narrowing.
    std::uint64_t downsz = 0;
    std::uint64_t speedln = 0;

    bool operator==(const DownTaskResInfo&) const = default;

    // These keys are what the page receives, so a change here has to be matched by the page's own
    // code.
    static constexpr auto json_record() {
        using R = DownTaskResInfo;
        return jsonrec::record("DownTaskResInfo", jsonrec::field<&R::tid>("tid"),
                               jsonrec::field<&R::name>("name"), jsonrec::field<&R::path>("path"),
                               jsonrec::field<&R::flext>("flext"), jsonrec::field<&R::flsz>("flsz"),
                               jsonrec::field<&R::flexsit>("flexsit"),
                               jsonrec::field<&R::status>("status"),
                               jsonrec::field<&R::result>("result"),
                               jsonrec::field<&R::downsz>("downsz"),
                               jsonrec::field<&R::speedln>("speedln"));
    }
};

// One row of the upload list.
struct UpnTaskResInfo {
    std::string tid;
    std::string name;
    std::string path;
    std::string flext;
    std::uint64_t flsz = 0;
    bool flexsit = true;
    std::int32_t status = 0;
    std::optional<std::string> result;
    // Takes the place of downsz in the download row; the other nine members have the same names
    // and types in both rows.
    std::uint64_t upnsz = 0;
    std::uint64_t speedln = 0;

    bool operator==(const UpnTaskResInfo&) const = default;

    // Lists the fields in the same order as the download row, with "upnsz" where that one has
    // "downsz".
    static constexpr auto json_record() {
        using R = UpnTaskResInfo;
        return jsonrec::record("UpnTaskResInfo", jsonrec::field<&R::tid>("tid"),
                               jsonrec::field<&R::name>("name"), jsonrec::field<&R::path>("path"),
                               jsonrec::field<&R::flext>("flext"), jsonrec::field<&R::flsz>("flsz"),
                               jsonrec::field<&R::flexsit>("flexsit"),
                               jsonrec::field<&R::status>("status"),
                               jsonrec::field<&R::result>("result"),
                               jsonrec::field<&R::upnsz>("upnsz"),
                               jsonrec::field<&R::speedln>("speedln"));
    }
};

}  // namespace vasklib::entity
