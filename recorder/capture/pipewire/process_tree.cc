#include "recorder/capture/pipewire/process_tree.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace pellora::pipewire {

std::optional<std::int32_t> ProcessTree::parent(std::int32_t pid) const {
  std::ifstream stat(root_ / std::to_string(pid) / "stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so the fields start
  // after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  std::int64_t ppid = -1;
  if (!(fields >> state >> ppid) || ppid < 0 || ppid > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(ppid);
}

bool ProcessTree::isWithin(std::int32_t pid, std::span<const std::int32_t> pids) const {
  // Bounded walk: pid namespaces and races can make a chain look cyclic.
  for (int depth = 0; depth < 256 && pid > 0; ++depth) {
    if (std::find(pids.begin(), pids.end(), pid) != pids.end()) return true;
    const auto next = parent(pid);
    if (!next || *next == pid) return false;
    pid = *next;
  }
  return false;
}

std::optional<std::string> ProcessTree::flatpakAppID(std::int32_t pid) const {
  std::ifstream info(root_ / std::to_string(pid) / "root" / ".flatpak-info");
  if (!info) return std::nullopt;
  std::string line;
  bool inApplication = false;
  while (std::getline(info, line)) {
    if (!line.empty() && line.front() == '[') {
      inApplication = line == "[Application]";
      continue;
    }
    if (inApplication && line.starts_with("name=")) {
      std::string name = line.substr(5);
      if (name.empty()) return std::nullopt;
      return name;
    }
  }
  return std::nullopt;
}

}  // namespace pellora::pipewire
