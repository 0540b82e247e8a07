#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Where an installed tree keeps the program's modules, relative to the folder above bin/.
#ifndef PELLORA_MODULE_DIR
#error "PELLORA_MODULE_DIR is defined by the build for every target that loads a module"
#endif

namespace pellora {

// An owned dlopen handle, closed once when the owner goes.
struct ProgramModuleCloser {
  void operator()(void* library) const { ::dlclose(library); }
};
using ProgramModuleHandle = std::unique_ptr<void, ProgramModuleCloser>;

// Where a module of this program is looked for, in order: beside the running executable (a
// build tree), then ../lib/pellora from the executable's folder (an installed tree, wherever it
// was moved). Never the working directory, nor the loader's search path. Empty when the
// executable's path cannot be read.
inline std::vector<std::filesystem::path> programModuleCandidates(std::string_view fileName) {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  std::error_code error;
  // The kernel's link names the executable file itself (symbolic links resolved), wherever the
  // tree was moved and whatever the working directory; without it there is nowhere to look.
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return candidates;
  const fs::path folder = executable.parent_path();
  candidates.push_back(folder / fileName);
  candidates.push_back(folder.parent_path() / PELLORA_MODULE_DIR / fileName);
  return candidates;
}

// The first candidate that exists, else the last one (the place a failure names). Empty only
// when there are no candidates.
inline std::filesystem::path chooseProgramModule(
    std::span<const std::filesystem::path> candidates) {
  if (candidates.empty()) return {};
  for (const std::filesystem::path& candidate : candidates) {
    std::error_code ignored;
    if (std::filesystem::exists(candidate, ignored)) return candidate;
  }
  return candidates.back();
}

// The loader's reason for the last failure, without the path it usually starts with (the
// caller's message names the path itself).
inline std::string programModuleError(const std::filesystem::path& path) {
  const char* text = ::dlerror();
  if (text == nullptr) return "no reason given";
  const std::string reason = text;
  const std::string prefix = path.string() + ": ";
  return reason.starts_with(prefix) ? reason.substr(prefix.size()) : reason;
}

}  // namespace pellora
