#pragma once

// The names of the updater's own executables, which no product file list
// manages. POSIX executables carry no ".exe".

#include "platform/path.hpp"

namespace qv::Updater {

#ifdef _WIN32
inline const NativeString updater_file_name = L"KRT_updater.exe";
inline const NativeString old_apply_file_name = L"KRT_update_apply.exe";
#else
inline const NativeString updater_file_name = "KRT_updater";
inline const NativeString old_apply_file_name = "KRT_update_apply";
#endif

// Where an installation keeps the updater, relative to its directory.
inline NativeString installed_updater_path() { return QV_T("bin/") + updater_file_name; }

// What the self-update dialog shows after every self-update.
extern const char* const updater_changelog;

} // namespace qv::Updater
