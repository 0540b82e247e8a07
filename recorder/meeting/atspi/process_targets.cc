#include "recorder/meeting/atspi/process_targets.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

namespace pellora::atspi {

namespace {

std::optional<std::string> readFile(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\"'");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\"'");
  return std::string(text.substr(begin, end - begin + 1));
}

// A version is a short single line of printable ASCII; anything else is not one.
std::optional<std::string> plausible(std::string text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  for (char c : text) {
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  return text;
}

std::optional<std::string> flatpakVersion(std::int32_t pid, const std::string& id,
                                          const std::filesystem::path& proc) {
  const auto share = proc / std::to_string(pid) / "root/app/share";
  for (const char* file :
       {"metainfo/%.metainfo.xml", "metainfo/%.appdata.xml", "appdata/%.appdata.xml"}) {
    std::string relative = file;
    relative.replace(relative.find('%'), 1, id);
    const auto text = readFile(share / relative, 1 << 20);
    if (!text) continue;
    const auto release = text->find("<release ");
    if (release == std::string::npos) continue;
    const auto end = text->find('>', release);
    const auto key = text->find("version=\"", release);
    if (key == std::string::npos || key > end) continue;
    const auto start = key + 9;
    const auto close = text->find('"', start);
    if (close == std::string::npos) continue;
    return plausible(text->substr(start, close - start));
  }
  return std::nullopt;
}

std::optional<std::string> snapVersion(const std::string& name, const VersionRoots& roots) {
  const auto text = readFile(roots.snap / name / "current/meta/snap.yaml", 1 << 16);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("version:", 0) == 0) return plausible(trimmed(line.substr(8)));
  }
  return std::nullopt;
}

// The words of the executable's path that may name its package ("chromium", "google",
// "chrome"), not the folders every package shares.
std::vector<std::string> packageHints(const std::filesystem::path& executable) {
  static const std::set<std::string> common = {"usr", "lib",   "lib64", "bin",    "sbin",
                                               "opt", "share", "local", "libexec"};
  std::vector<std::string> hints;
  for (const auto& part : executable) {
    const std::string word = part.string();
    if (word.size() >= 3 && !common.contains(word)) hints.push_back(word);
  }
  return hints;
}

// The package whose file list names `executable`. The lists whose package name holds a word
// of the executable's path go first: usually the owner is among them and the other lists are
// never read.
std::optional<std::string> owningPackage(const std::filesystem::path& executable,
                                         const VersionRoots& roots, const std::stop_token& stop) {
  std::error_code error;
  std::vector<std::filesystem::path> likely;
  std::vector<std::filesystem::path> others;
  const std::vector<std::string> hints = packageHints(executable);
  for (const auto& entry : std::filesystem::directory_iterator(roots.dpkg / "info", error)) {
    if (entry.path().extension() != ".list") continue;
    const std::string stem = entry.path().stem().string();
    const bool hinted = std::any_of(hints.begin(), hints.end(), [&](const std::string& hint) {
      return stem.find(hint) != std::string::npos;
    });
    (hinted ? likely : others).push_back(entry.path());
  }
  likely.insert(likely.end(), others.begin(), others.end());
  const std::string wanted = executable.string();
  for (const auto& list : likely) {
    if (stop.stop_requested()) return std::nullopt;
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) {
      if (line == wanted) {
        std::string package = list.stem().string();
        // Multi-arch packages list as "name:arch".
        return package.substr(0, package.find(':'));
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> dpkgVersion(const std::string& package, const VersionRoots& roots) {
  std::ifstream in(roots.dpkg / "status");
  std::string line;
  bool inPackage = false;
  while (std::getline(in, line)) {
    if (line.empty()) {
      inPackage = false;
    } else if (line.rfind("Package: ", 0) == 0) {
      inPackage = line.substr(9) == package;
    } else if (inPackage && line.rfind("Version: ", 0) == 0) {
      return plausible(trimmed(line.substr(9)));
    }
  }
  return std::nullopt;
}

std::optional<std::string> versionFile(const std::filesystem::path& folder) {
  for (const char* name : {"version.txt", "VERSION", "version"}) {
    const auto text = readFile(folder / name, 256);
    if (!text) continue;
    const std::string first = text->substr(0, text->find('\n'));
    if (auto version = plausible(trimmed(first))) return version;
  }
  return std::nullopt;
}

// Field 22 of /proc/PID/stat (after the parenthesised command, which may hold anything).
std::optional<std::string> startTime(const std::filesystem::path& proc, std::int32_t pid) {
  const auto text = readFile(proc / std::to_string(pid) / "stat", 1024);
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  std::string field;
  // After ")" come fields 3 (state) onwards; the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  return field;
}

}  // namespace

std::optional<std::string> sandboxVersion(std::int32_t pid, const SandboxApp& sandbox,
                                          const std::filesystem::path& proc,
                                          const VersionRoots& roots) {
  return sandbox.kind == SandboxApp::Kind::flatpak ? flatpakVersion(pid, sandbox.id, proc)
                                                   : snapVersion(sandbox.id, roots);
}

std::optional<std::string> packagedVersion(const std::filesystem::path& executable,
                                           const VersionRoots& roots, std::stop_token stop) {
  if (executable.empty()) return std::nullopt;
  if (const auto package = owningPackage(executable, roots, stop)) {
    if (auto version = dpkgVersion(*package, roots)) return version;
  }
  if (stop.stop_requested()) return std::nullopt;
  return versionFile(executable.parent_path());
}

ProcessTargets::ProcessTargets(AppNaming::Roots roots, VersionRoots versionRoots)
    : proc_(roots.proc),
      naming_(roots),
      facts_(roots.proc),
      versionRoots_(std::move(versionRoots)),
      packaged_(
          [roots = versionRoots_](const std::filesystem::path& executable, std::stop_token stop) {
            return packagedVersion(executable, roots, std::move(stop));
          }) {}

ProcessTargets::Known* ProcessTargets::know(std::int32_t pid) {
  const auto started = startTime(proc_, pid);
  if (!started) return nullptr;
  const auto found = known_.find(pid);
  if (found != known_.end() && found->second.startTime == *started) return &found->second;
  Known known;
  known.startTime = *started;
  known.appId = naming_.identity(pid).bundleId;
  known.executable = facts_.executable(pid).value_or(std::filesystem::path());
  known.executableName = known.executable.filename().string();
  return &(known_[pid] = std::move(known));
}

std::optional<std::string> ProcessTargets::version(std::int32_t pid, Known& known) {
  if (!known.version) {
    if (const auto sandbox = facts_.sandboxApp(pid)) {
      known.version = sandboxVersion(pid, *sandbox, proc_, versionRoots_);
    } else if (known.executable.empty()) {
      known.version.emplace();
    } else {
      // Nothing yet while the worker searches; asked again at the next poll.
      known.version = packaged_.version(known.executable);
    }
  }
  return known.version.value_or(std::nullopt);
}

std::vector<MeetingTarget> ProcessTargets::list(std::span<const std::string_view> appIds,
                                                std::span<const std::string_view> executables) {
  struct Match {
    std::size_t rank;
    std::int32_t pid;
    std::string id;
  };
  std::vector<Match> matches;
  std::set<std::int32_t> alive;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc_, error)) {
    const std::string name = entry.path().filename().string();
    std::int32_t pid = 0;
    const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    alive.insert(pid);
    const Known* known = know(pid);
    if (known == nullptr) continue;
    std::optional<Match> match;
    if (known->appId) {
      const auto at = std::find(appIds.begin(), appIds.end(), *known->appId);
      if (at != appIds.end()) {
        match = Match{static_cast<std::size_t>(at - appIds.begin()), pid, *known->appId};
      }
    }
    if (!match && !known->executableName.empty()) {
      const auto at = std::find(executables.begin(), executables.end(), known->executableName);
      if (at != executables.end()) {
        match = Match{appIds.size() + static_cast<std::size_t>(at - executables.begin()), pid,
                      known->appId.value_or(known->executableName)};
      }
    }
    if (match) matches.push_back(std::move(*match));
  }
  std::erase_if(known_, [&](const auto& entry) { return !alive.contains(entry.first); });

  // Helpers and renderers fold into the process that the user started.
  std::map<std::int32_t, Match> outermost;
  for (Match& match : matches) {
    const std::int32_t outer = naming_.outermostApp(match.pid);
    const auto [at, inserted] = outermost.try_emplace(outer, match);
    if (!inserted && match.rank < at->second.rank) at->second = match;
    at->second.pid = outer;
  }
  std::vector<Match> ordered;
  for (auto& [pid, match] : outermost) ordered.push_back(std::move(match));
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Match& a, const Match& b) { return a.rank < b.rank; });

  std::vector<MeetingTarget> targets;
  for (const Match& match : ordered) {
    Known* known = know(match.pid);
    targets.push_back(MeetingTarget{match.pid, match.id,
                                    known != nullptr ? version(match.pid, *known) : std::nullopt});
  }
  return targets;
}

}  // namespace pellora::atspi
