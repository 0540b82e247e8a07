/*
 * Fixes the failure's description at construction, so what() only returns stored text.
 */
#include "recorder/screens/file_failure.h"

#include <cstring>
#include <system_error>
#include <utility>

namespace pellora {

FileFailure::FileFailure(Kind kind, std::filesystem::path path, int error)
    : kind_(kind), path_(std::move(path)), error_(error) {
  // writeFileExists gets fixed text whatever error is; other kinds get errno's system message.
  description_ = kind == Kind::writeFileExists
                     ? std::string("a file with the same name already exists")
                     : std::generic_category().message(error);
}

}  // namespace pellora
