#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace pellora {

// Recordings and screenshots hold what was said and shown in a meeting: every file and
// folder the program makes for them is its owner's alone, whatever the umask. What already
// exists keeps its mode: the person may have chosen it.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// Creates `folder` and every missing parent, each with kPrivateFolderMode. A folder (or a link
// to one) already there is fine; anything else there answers ENOTDIR, like
// std::filesystem::create_directories, whose errors these are.
inline std::error_code createPrivateFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0) return {};
  int error = errno;
  if (error == ENOENT) {
    const std::filesystem::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return {error, std::generic_category()};
    if (const std::error_code parentError = createPrivateFolders(parent)) return parentError;
    if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0) return {};
    error = errno;
  }
  if (error == EEXIST) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    error = ENOTDIR;
  }
  return {error, std::generic_category()};
}

}  // namespace pellora
