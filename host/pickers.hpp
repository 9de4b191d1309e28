// The file and folder pickers of the web windows ("wnd:selectfile",
// "wnd:selectfolder"): modal to the window but without a nested loop, so the
// window and the core's requests go on while a picker is open.
#pragma once

#include <string>

#include "host/drop.hpp"
#include "host/plat/plat.hpp"

namespace host::pickers {

namespace texts {
inline constexpr const char* kLogSelected = "select_files[%d]:%s";
inline constexpr const char* kAllFiles = "All files";
// Every file: "*.*" would leave out the names without a dot here.
inline constexpr const char* kAllPattern = "*";
inline constexpr const char* kFilesTitle = "选择文件";
inline constexpr const char* kFolderTitle = "选择文件夹";
}  // namespace texts

using PushFn = drop::PushFn;

// What the picker of a folder (one) or of files (several, local files only)
// asks the window layer for.
plat::PickRequest request(bool folder);

// Opens the picker over the window and returns at once. When the user has
// chosen, each path goes to push in the picker's order (on the UI thread,
// only while the window exists); a cancel reports nothing. false when no
// picker could be opened.
bool select_files(plat::HWND owner, bool folder, PushFn push);

}  // namespace host::pickers
