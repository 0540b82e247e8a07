#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace pellora {

// A failure to read or write a file or folder of screenshots. `error` is the errno value
// behind it; the description (`what`) is the system's text for it, suited to being quoted
// after a path or inside parentheses.
class FileFailure : public std::exception {
 public:
  enum class Kind {
    writeFileExists,  // something that is not a folder is in the way of a folder
    writeUnknown,     // the finished file could not be moved into place
    write,            // the file could not be written
    read,             // a folder could not be read or listed
    createFolder,     // a folder could not be created
  };

  FileFailure(Kind kind, std::filesystem::path path, int error);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  int error() const { return error_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  std::filesystem::path path_;
  int error_;
  std::string description_;
};

}  // namespace pellora
