/*
 * Finds an installed program's version from files on disk alone. A sandboxed program is looked up
 * in its Flatpak metainfo, read inside the process's root, or in the snap's snap.yaml. Any other
 * executable is matched against dpkg's per-package file lists, and the owning package's stanza in
 * the status file gives the version, with a version file beside the executable as the fallback.
 * Every candidate passes through plausible, so stray text yields nothing rather than a bogus
 * version.
 */
#include "recorder/capture/installed_versions.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "recorder/capture/procfs/process_facts.h"

namespace pellora {

namespace {

std::optional<std::string> readFile(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // At most `limit` bytes are read and gcount shrinks the buffer to what arrived, so a longer file
  // is cut and an empty file gives an empty string, not nullopt.
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string trimmed(std::string_view text) {
  // Quotes are stripped along with whitespace, so a YAML value written as "1.2" or '1.2' becomes
  // 1.2; text made only of these characters gives an empty string.
  const auto begin = text.find_first_not_of(" \t\r\n\"'");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\"'");
  return std::string(text.substr(begin, end - begin + 1));
}

// A version is a short single line of printable ASCII; anything else is not one.
std::optional<std::string> plausible(std::string text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  for (char c : text) {
    // Spaces, control characters and bytes above 0x7e are refused; where char is signed, UTF-8
    // high bytes are negative and fall below 0x21.
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  return text;
}

std::optional<std::string> flatpakVersion(const ProcessFacts& facts, std::int32_t pid,
                                          const std::string& id) {
  for (const char* file :
       {"/app/share/metainfo/%.metainfo.xml", "/app/share/metainfo/%.appdata.xml",
        "/app/share/appdata/%.appdata.xml"}) {
    std::string relative = file;
    // Each pattern holds exactly one %, which is replaced by the app id.
    relative.replace(relative.find('%'), 1, id);
    const auto text = facts.fileInRoot(pid, relative, 1 << 20);
    if (!text) continue;
    const auto release = text->find("<release ");
    if (release == std::string::npos) continue;
    const auto end = text->find('>', release);
    const auto key = text->find("version=\"", release);
    // The version attribute must sit inside the first <release tag, before its closing >, so the
    // first release listed is the one taken.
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
    // Only a line starting at column 0 counts, so indented keys nested under other entries are
    // ignored; substr(8) drops the "version:" prefix.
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
  // Hinted lists keep directory order among themselves and all come before the rest; an unreadable
  // info folder leaves both empty and nothing is found.
  likely.insert(likely.end(), others.begin(), others.end());
  const std::string wanted = executable.string();
  for (const auto& list : likely) {
    // The stop is checked once per list, so stopping waits for at most one list scan.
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
      // A Package line switches matching on or off, and a blank line ends the stanza, so a Version
      // line is taken only within the named package's stanza.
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
    // Only the first line counts; when it is not plausible, the next file name is tried.
    const std::string first = text->substr(0, text->find('\n'));
    if (auto version = plausible(trimmed(first))) return version;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> sandboxVersion(const ProcessFacts& facts, std::int32_t pid,
                                          const SandboxApp& sandbox, const VersionRoots& roots) {
  return sandbox.kind == SandboxApp::Kind::flatpak ? flatpakVersion(facts, pid, sandbox.id)
                                                   : snapVersion(sandbox.id, roots);
}

std::optional<std::string> packagedVersion(const std::filesystem::path& executable,
                                           const VersionRoots& roots, std::stop_token stop) {
  if (executable.empty()) return std::nullopt;
  // A package found without a plausible version still falls through to the version file.
  if (const auto package = owningPackage(executable, roots, stop)) {
    if (auto version = dpkgVersion(*package, roots)) return version;
  }
  // A stop during the list scan ends here rather than going on to the version file.
  if (stop.stop_requested()) return std::nullopt;
  return versionFile(executable.parent_path());
}

}  // namespace pellora
