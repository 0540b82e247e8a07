#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace pellora::testing {

// The real applications the end-to-end tests read, each started once per test binary on the
// test desktop's accessibility bus and stopped when the binary ends:
// - the project's GTK test program, installed in a private folder as an executable named
//   "zoom" (so a watch of Zoom finds it) with a version file beside it;
// - Debian's browser showing a local page, with a private desktop file that makes it
//   "google-chrome" (one of the programs a Meet watch follows).
class SharedPrograms {
 public:
  static constexpr const char* kTestProgramVersion = "5.17.1-test";

  // Started on first use; the test fails (throws) when it cannot be started or never shows
  // up on the bus.
  static pid_t testProgram();
  static pid_t browser();
  // XDG_DATA_HOME that holds the browser's desktop file.
  static std::filesystem::path browserDataHome();
  static std::filesystem::path browserPage();

  static void stopAll();
};

// Starts Debian's browser showing `html` (written to `dir`/page.html), its profile and log in
// `dir`, with its accessibility tree on for assistive technologies.
std::unique_ptr<Subprocess> startBrowser(const std::filesystem::path& dir, std::string_view html);

}  // namespace pellora::testing
