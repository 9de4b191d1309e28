/*
 * Builds the request for the window layer's picker and turns its answer into one push call per
 * path; a cancel arrives as an empty list, so nothing is pushed.
 */
#include "host/pickers.hpp"

#include <utility>
#include <vector>

#include "host/log.hpp"

namespace host::pickers {

plat::PickRequest request(bool folder) {
    plat::PickRequest r;
    r.folder = folder;
    r.multiple = !folder;
    r.title = folder ? texts::kFolderTitle : texts::kFilesTitle;
    r.filter_name = texts::kAllFiles;
    r.filter_pattern = texts::kAllPattern;
    return r;
}

bool select_files(plat::HWND owner, bool folder, PushFn push) {
    return plat::pick_paths(owner, request(folder), [push = std::move(push)](std::vector<std::string> paths) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            Log::debug(texts::kLogSelected, static_cast<int>(i), paths[i].c_str());
            // push may be empty; the paths are then only logged.
            if (push) push(paths[i]);
        }
    });
}

}  // namespace host::pickers
