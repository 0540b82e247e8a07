#pragma once

#include <errno.h>
#include <glib.h>
#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace pellora {

// Recordings and screenshots hold what was said and shown in a meeting: every file and
// folder the program makes for them is its owner's alone, whatever the umask. What already
// exists keeps its mode: the person may have chosen it.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// Creates `folder` and every missing parent, each with kPrivateFolderMode (GLib's
// g_mkdir_with_parents). A folder (or a link to one) already there is fine; anything else there
// answers ENOTDIR, like std::filesystem::create_directories, whose errors these are. An empty
// path (the working directory) needs nothing.
inline std::error_code createPrivateFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  if (::g_mkdir_with_parents(folder.c_str(), kPrivateFolderMode) == 0) return {};
  return {errno, std::generic_category()};
}

}  // namespace pellora
