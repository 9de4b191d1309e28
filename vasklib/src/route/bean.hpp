// Records the web page sends to the local API, and the two nested in the
// stored task files (the download ticket and target, the upload request).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vasklib/src/entity/jsonrec.hpp"

namespace vasklib::route::bean {

using entity::jsonrec::deserialize;
using entity::jsonrec::serialize;

// The download ticket the page obtained for one file.
struct DowntaskTns {
    // The download handler refuses the request when this does not pass as a single path component,
    // and it asks the pool for this id before pushing a new task.
    std::string tid;
    std::string tms;
    std::string sign;
    std::string downhost;
    std::string flname;
    // Put into numbered file names unchanged, so the handler refuses a value that holds a slash, a
    // backslash or a NUL.
    std::string flext;
    // Without the initializer a default-made ticket would hold an indeterminate number, and
    // operator== would read it.
    std::uint64_t flsz = 0;

    DowntaskTns clone() const { return *this; }
    // Compares member by member: two tickets with the same tid but a different sign are unequal.
    bool operator==(const DowntaskTns&) const = default;

    static constexpr auto json_record() {
        namespace j = entity::jsonrec;
        // Ties each JSON key to its member. A new member has to be listed here too, or the JSON
        // would lack it while operator== still compares it.
        return j::record("DowntaskTns", j::field<&DowntaskTns::tid>("tid"),
                         j::field<&DowntaskTns::tms>("tms"), j::field<&DowntaskTns::sign>("sign"),
                         j::field<&DowntaskTns::downhost>("downhost"),
                         j::field<&DowntaskTns::flname>("flname"),
                         j::field<&DowntaskTns::flext>("flext"), j::field<&DowntaskTns::flsz>("flsz"));
    }
};

// Where a download goes: the local file name and folder.
struct DowntaskLoc {
    // The name the page asks for; the handler stores a numbered one instead when this is already
    // taken in the folder.
    std::string name;
    // May arrive as a desktop or downloads shorthand; the task is created with the resolved
    // absolute folder.
    std::string downpath;

    bool operator==(const DowntaskLoc&) const = default;

    static constexpr auto json_record() {
        namespace j = entity::jsonrec;
        return j::record("DowntaskLoc", j::field<&DowntaskLoc::name>("name"),
                         j::field<&DowntaskLoc::downpath>("downpath"));
    }
};

// One upload request of the page.
struct UpcheckReqInfo {
    std::string uid;
    std::string tid;
    std::string fenlei;
    std::string amts;
    // An absent boxid stays distinct from an empty one: nullopt and "" compare unequal.
    std::optional<std::string> boxid;
    std::string name;
    std::string path;
    std::uint64_t size = 0;
    std::string uphost;
    std::string uphosts;
    std::string times;
    std::string sign;

    UpcheckReqInfo clone() const { return *this; }
    bool operator==(const UpcheckReqInfo&) const = default;

    static constexpr auto json_record() {
        namespace j = entity::jsonrec;
        using R = UpcheckReqInfo;
        // uphost and uphosts are separate keys one letter apart, and both members are strings, so
        // swapping them would still compile.
        return j::record("UpcheckReqInfo", j::field<&R::uid>("uid"), j::field<&R::tid>("tid"),
                         j::field<&R::fenlei>("fenlei"), j::field<&R::amts>("amts"),
                         j::field<&R::boxid>("boxid"), j::field<&R::name>("name"),
                         j::field<&R::path>("path"), j::field<&R::size>("size"),
                         j::field<&R::uphost>("uphost"), j::field<&R::uphosts>("uphosts"),
                         j::field<&R::times>("times"), j::field<&R::sign>("sign"));
    }
};

// Body of "POST-/window": open a secondary web window.
struct OpenWindowInfo {
    // Three states: true, false, and nullopt when no value was given.
    std::optional<bool> ismodal;
    std::optional<bool> ischild;
    std::string uri;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<bool> nosize;

    bool operator==(const OpenWindowInfo&) const = default;

    static constexpr auto json_record() {
        namespace j = entity::jsonrec;
        using R = OpenWindowInfo;
        return j::record("OpenWindowInfo", j::field<&R::ismodal>("ismodal"),
                         j::field<&R::ischild>("ischild"), j::field<&R::uri>("uri"),
                         j::field<&R::width>("width"), j::field<&R::height>("height"),
                         j::field<&R::nosize>("nosize"));
    }
};

// Body of "PUT-/window": the requested window size.
struct PutWindowInfo {
    // Absent is not zero: nullopt means no width was given, while 0 is a width that was sent.
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<bool> nosize;

    bool operator==(const PutWindowInfo&) const = default;

    static constexpr auto json_record() {
        namespace j = entity::jsonrec;
        using R = PutWindowInfo;
        return j::record("PutWindowInfo", j::field<&R::width>("width"),
                         j::field<&R::height>("height"), j::field<&R::nosize>("nosize"));
    }
};

// Body of "PUT-/down/task": add a download.
struct DownTaskInfo {
    // The handler moves this into the new task, so whatever it needs later, such as the tid, is
    // copied out first.
    DowntaskTns tns;
    DowntaskLoc loc;

    bool operator==(const DownTaskInfo&) const = default;

    static constexpr auto json_record() {
        namespace j = entity::jsonrec;
        // Both members are records themselves, so the body nests: an object under "tns" with the
        // ticket keys and one under "loc" with name and downpath.
        return j::record("DownTaskInfo", j::field<&DownTaskInfo::tns>("tns"),
                         j::field<&DownTaskInfo::loc>("loc"));
    }
};

}  // namespace vasklib::route::bean
