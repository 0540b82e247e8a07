// wayland-session-tool: the helpers of wayland_session.h from a shell, inside
// scripts/test-env-wayland (to find a dialog's buttons by hand, or for measuring scripts).
//
//   wayland-session-tool click X Y [X Y ...]     left clicks at monitor pixels
//   wayland-session-tool keys KEY [KEY ...]      Tab Return Escape space Left Up Right Down
//   wayland-session-tool grant APP_ID TITLE      seeds a window grant; prints its restore token
//   wayland-session-tool picture OUT.png         a picture of the monitor
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>

#include "tests/support/wayland_session.h"

namespace {

int usage() {
  std::fputs(
      "usage: wayland-session-tool click X Y [X Y ...] | keys KEY [KEY ...] | grant APP_ID TITLE"
      " | picture OUT.png\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace t = pellora::testing;
  if (argc < 3) return usage();
  const std::string what = argv[1];
  try {
    if (what == "click" && argc % 2 == 0) {
      t::RemoteInput input;
      for (int i = 2; i + 1 < argc; i += 2) {
        input.click(std::strtod(argv[i], nullptr), std::strtod(argv[i + 1], nullptr));
      }
    } else if (what == "keys") {
      const std::map<std::string, uint32_t> names = {
          {"Tab", t::keysym::kTab},       {"Return", t::keysym::kReturn},
          {"Escape", t::keysym::kEscape}, {"space", t::keysym::kSpace},
          {"Left", t::keysym::kLeft},     {"Up", t::keysym::kUp},
          {"Right", t::keysym::kRight},   {"Down", t::keysym::kDown}};
      t::RemoteInput input;
      for (int i = 2; i < argc; ++i) {
        const auto found = names.find(argv[i]);
        if (found == names.end()) return usage();
        input.type({found->second});
      }
    } else if (what == "grant" && argc == 4) {
      std::printf("%s\n", t::seedWindowGrant(argv[2], argv[3]).c_str());
    } else if (what == "picture" && argc == 3) {
      t::saveMonitorPicture(argv[2]);
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wayland-session-tool: %s\n", e.what());
    return 1;
  }
  return 0;
}
