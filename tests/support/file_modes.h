#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

namespace pellora::testing {

// The permission bits of `path` (not following a final link), or -1 when nothing is there.
inline int modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return -1;
  return int(info.st_mode & 07777);
}

// The usual desktop umask for the life of the object, so that a mode the program leaves to the
// umask shows as group- and world-readable. Child processes inherit it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask = 022) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace pellora::testing
