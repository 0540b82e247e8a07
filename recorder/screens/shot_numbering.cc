/*
 * Picks screenshot file names that do not collide: the constructor scans the folder once for the
 * highest taken four-digit number, and each call to next creates the folder and walks upward from
 * that number. It checks the disk for both the final name and its ".tmp" companion. The counter
 * only rises, so no number is offered twice.
 */
#include "recorder/screens/shot_numbering.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "recorder/common/private_files.h"
#include "recorder/screens/file_failure.h"

namespace pellora {

std::optional<int32_t> ShotNumbering::numberOf(std::string_view name) {
  if (name.ends_with(".jpg.tmp")) {
    name.remove_suffix(8);
  } else if (name.ends_with(".jpg")) {
    name.remove_suffix(4);
  } else {
    return std::nullopt;
  }
  // Exactly four characters must remain: "0042.jpg.tmp" gives 42, while "42.jpg" and "00042.jpg"
  // give nothing.
  if (name.size() != 4) return std::nullopt;
  int32_t number = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
}

ShotNumbering::ShotNumbering(std::filesystem::path directory) : directory_(std::move(directory)) {
  struct stat info {};
  if (::stat(directory_.c_str(), &info) != 0) {
    // Nothing there (or a dangling link): the folder is made on the first screenshot.
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw FileFailure(FileFailure::Kind::read, directory_, errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    throw FileFailure(FileFailure::Kind::writeFileExists, directory_, EEXIST);
  }
  std::error_code error;
  std::filesystem::directory_iterator entries(directory_, error);
  // increment(error) reports a listing failure through `error` instead of throwing, so the loop
  // stops and the check after it raises FileFailure read.
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (const auto number = numberOf(entries->path().filename().native())) {
      last_ = std::max(last_, *number);
    }
  }
  if (error) throw FileFailure(FileFailure::Kind::read, directory_, error.value());
}

std::optional<std::filesystem::path> ShotNumbering::next() {
  if (last_ >= maximum) return std::nullopt;
  if (const std::error_code error = createPrivateFolders(directory_)) {
    throw FileFailure(FileFailure::Kind::createFolder, directory_, error.value());
  }
  // Anything at a name, even a dangling link, takes it: the rename would replace it.
  const auto taken = [](const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
  };
  // With last_ at 41 and 0042.jpg present, this tries 0042, skips it, and answers 0043.
  for (int32_t i = last_ + 1; i <= maximum; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%04d.jpg", static_cast<int>(i));
    std::filesystem::path candidate = directory_ / name;
    std::filesystem::path temporary = candidate;
    temporary += ".tmp";
    if (taken(candidate) || taken(temporary)) continue;
    last_ = i;
    return candidate;
  }
  // Every name was taken, so pinning last_ at maximum makes later calls return at once.
  last_ = maximum;
  return std::nullopt;
}

}  // namespace pellora
