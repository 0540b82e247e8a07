#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace pellora {

// Names screenshots "0001.jpg" … "9999.jpg" in the screens folder, always above the highest
// number known to be taken: numbers are never reused within a run and gaps are not filled.
// A value owned by the session; main thread only.
class ShotNumbering {
 public:
  static constexpr int32_t maximum = 9999;

  // Reads the highest number any "NNNN.jpg" or "NNNN.jpg.tmp" in `directory` carries.
  // Nothing at the path is fine (the folder is made by `next`); throws FileFailure
  // `writeFileExists` when something other than a folder is there, `read` when the folder
  // cannot be listed.
  explicit ShotNumbering(std::filesystem::path directory);

  // The path for the next screenshot, skipping names taken by a file or its ".tmp"; nothing
  // when no name up to `maximum` is free (answered without touching the disk once `last`
  // has reached `maximum`). Creates the folder first; throws FileFailure `createFolder`.
  std::optional<std::filesystem::path> next();

  const std::filesystem::path& directory() const { return directory_; }
  int32_t last() const { return last_; }

  // The number a file name carries: exactly four ASCII digits before ".jpg" or ".jpg.tmp".
  static std::optional<int32_t> numberOf(std::string_view name);

 private:
  std::filesystem::path directory_;
  int32_t last_ = 0;
};

}  // namespace pellora
