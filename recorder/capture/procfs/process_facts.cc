/*
 * Reads facts about other processes from per-pid files under a configurable proc root, each method
 * opening its own files and answering nothing when a read or parse fails. startTime does one raw
 * read into a stack buffer, while parent, comm, cmdline, cgroup and environ are read whole through
 * readFile. sandboxApp tries the Flatpak info file first, then scans cgroup paths unit by unit
 * through sandboxOfUnit. Nothing is kept beyond the root, so calls may come in any order from any
 * thread.
 */
#include "recorder/capture/procfs/process_facts.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include "recorder/common/glib_ptr.h"
#include "recorder/common/unique_fd.h"

namespace pellora {

namespace fs = std::filesystem;

namespace {

// A process may end between opening one of its files and reading it (the read then fails with
// ESRCH); that, like any failed read, is "not known", never an exception. A stream iterator would
// throw from the file buffer there, past the stream's own error state.
std::optional<std::string> readFile(const fs::path& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  // Owned from here so the GLib buffer is freed after the copy; the length is passed so embedded
  // NULs, as in cmdline and environ, survive.
  const GCharPtr owned(contents);
  return std::string(contents, length);
}

std::optional<std::int32_t> parsePID(std::string_view text) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only a whole unsigned decimal above zero counts: "42" passes, while "0", "-1", "42a" and
  // "self" fail, which is how processes() skips entries that are not processes.
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "-" followed by a UUID in its 8-4-4-4-12 hex form.
bool endsWithUUID(std::string_view text) {
  // Thirty-seven is the dash plus the 36 UUID characters; the text must be strictly longer, so
  // something precedes the dash.
  constexpr std::size_t kLength = 37;
  if (text.size() <= kLength) return false;
  const std::string_view tail = text.substr(text.size() - kLength);
  for (std::size_t i = 0; i < kLength; ++i) {
    // Tail positions 0, 9, 14, 19 and 24 are dashes, leaving groups of 8, 4, 4, 4 and 12 hex
    // digits between them.
    const bool dash = i == 0 || i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? tail[i] != '-' : !std::isxdigit(static_cast<unsigned char>(tail[i]))) return false;
  }
  return true;
}

bool stripSuffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// One systemd unit name of a cgroup path: "app-flatpak-<id>-<pid>.scope" or
// "snap.<name>.<app>[-<uuid>].scope|.service".
std::optional<SandboxApp> sandboxOfUnit(std::string_view unit) {
  if (unit.starts_with("app-flatpak-") && stripSuffix(unit, ".scope")) {
    unit.remove_prefix(std::string_view("app-flatpak-").size());
    // The last dash splits off the pid, so ids holding dashes survive:
    // "app-flatpak-org.example.App-1234.scope" gives "org.example.App"; an empty id or a
    // non-numeric pid rejects the unit.
    const auto dash = unit.rfind('-');
    if (dash == std::string_view::npos || dash == 0 || !allDigits(unit.substr(dash + 1))) {
      return std::nullopt;
    }
    const std::string id(unit.substr(0, dash));
    return SandboxApp{SandboxApp::Kind::flatpak, id, id};
  }
  if (unit.starts_with("snap.")) {
    unit.remove_prefix(5);
    if (stripSuffix(unit, ".scope")) {
      // Only a scope may carry the UUID: "snap.foo.bar-<uuid>.scope" becomes "foo.bar", giving id
      // "foo" and desktop id "foo_bar"; "snap.foo.bar.service" gives the same.
      if (endsWithUUID(unit)) unit.remove_suffix(37);
    } else if (!stripSuffix(unit, ".service")) {
      return std::nullopt;
    }
    const auto dot = unit.find('.');
    // Both the name before the first dot and the app after it must be non-empty.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == unit.size()) return std::nullopt;
    const std::string name(unit.substr(0, dot));
    return SandboxApp{SandboxApp::Kind::snap, name, name + "_" + std::string(unit.substr(dot + 1))};
  }
  return std::nullopt;
}

}  // namespace

// --- ProcessFacts ----------------------------------------------------------------------------

std::vector<std::int32_t> ProcessFacts::processes() const {
  std::vector<std::int32_t> pids;
  std::error_code error;
  for (fs::directory_iterator entry(root_, error), end; !error && entry != end;
       entry.increment(error)) {
    // Iteration stops at the first directory error, keeping the pids gathered so far.
    if (const auto pid = parsePID(entry->path().filename().native())) pids.push_back(*pid);
  }
  return pids;
}

std::optional<std::uint64_t> ProcessFacts::startTime(std::int32_t pid) const {
  // Read at every refresh for every process: one open and one read into a stack buffer, no
  // stream (a stat line is far shorter than the buffer, whatever its command name).
  const UniqueFd fd(::open((root_ / std::to_string(pid) / "stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[1024];
  const ssize_t length = ::read(fd.get(), buffer, sizeof buffer);
  if (length <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(length));
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  // After ")" come fields 3 (state) onwards; field 22 is the start time.
  for (int field = 3; field <= 22; ++field) {
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    text.remove_prefix(start);
    // The last field read may end the buffer with no space after it, so end falls back to the
    // text's size.
    const auto end = std::min(text.find(' '), text.size());
    if (field == 22) {
      std::uint64_t ticks = 0;
      const auto [at, error] = std::from_chars(text.data(), text.data() + end, ticks);
      if (error != std::errc() || at != text.data() + end) return std::nullopt;
      return ticks;
    }
    text.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<std::int32_t> ProcessFacts::parent(std::int32_t pid) const {
  const auto text = readFile(root_ / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  std::string state;
  std::int64_t ppid = -1;
  // A parent of 0 is accepted, as for pid 1; negative or over-range values are rejected before the
  // narrowing cast.
  if (!(fields >> state >> ppid) || ppid < 0 || ppid > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(ppid);
}

std::optional<fs::path> ProcessFacts::executable(std::int32_t pid) const {
  std::error_code error;
  fs::path target = fs::read_symlink(root_ / std::to_string(pid) / "exe", error);
  if (error || target.empty()) return std::nullopt;
  std::string text = target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return fs::path(text);
}

std::optional<std::string> ProcessFacts::commandName(std::int32_t pid) const {
  auto text = readFile(root_ / std::to_string(pid) / "comm");
  if (!text) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

std::optional<std::string> ProcessFacts::programArgument(std::int32_t pid) const {
  const auto text = readFile(root_ / std::to_string(pid) / "cmdline");
  if (!text) return std::nullopt;
  // Arguments end with NULs; a process that rewrote its title may use spaces instead.
  const std::string_view all = *text;
  // The two-character view holds NUL and space, so the word ends at whichever comes first:
  // "/usr/bin/foo\0--x\0" gives "/usr/bin/foo", and text with neither is taken whole.
  const std::string_view word = all.substr(0, all.find_first_of(std::string_view("\0 ", 2)));
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

std::optional<SandboxApp> ProcessFacts::sandboxApp(std::int32_t pid) const {
  const fs::path process = root_ / std::to_string(pid);
  // The info file wins over the cgroup, and its id serves as both id and desktop id.
  if (auto id = flatpakAppID(pid)) return SandboxApp{SandboxApp::Kind::flatpak, *id, *id};
  const auto cgroups = readFile(process / "cgroup");
  if (!cgroups) return std::nullopt;
  std::istringstream lines(*cgroups);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy:controllers:/path/of/units"
    const auto colon = line.find(':', line.find(':') + 1);
    if (colon == std::string::npos) continue;
    std::string_view path = std::string_view(line).substr(colon + 1);
    while (!path.empty()) {
      const auto slash = path.find('/');
      const std::string_view unit = path.substr(0, slash);
      // Each path component is tried in order; the leading slash yields an empty first component,
      // which matches nothing, and the first matching unit of the first matching line wins.
      if (auto app = sandboxOfUnit(unit)) return app;
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string> ProcessFacts::flatpakAppID(std::int32_t pid) const {
  const fs::path info = root_ / std::to_string(pid) / "root" / ".flatpak-info";
  GKeyFilePtr file(g_key_file_new());
  if (!g_key_file_load_from_file(file.get(), info.c_str(), G_KEY_FILE_NONE, nullptr)) {
    return std::nullopt;
  }
  GCharPtr name(g_key_file_get_string(file.get(), "Application", "name", nullptr));
  if (!name || *name == '\0') return std::nullopt;
  return std::string(name.get());
}

std::optional<LaunchedDesktopFile> ProcessFacts::launchedDesktopFile(std::int32_t pid) const {
  const auto environment = readFile(root_ / std::to_string(pid) / "environ");
  if (!environment) return std::nullopt;
  std::optional<std::string> file;
  std::optional<std::int32_t> launched;
  std::string_view rest = *environment;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.starts_with("GIO_LAUNCHED_DESKTOP_FILE=")) {
      file = std::string(entry.substr(std::string_view("GIO_LAUNCHED_DESKTOP_FILE=").size()));
    } else if (entry.starts_with("GIO_LAUNCHED_DESKTOP_FILE_PID=")) {
      // When a variable repeats, the later entry wins; an unparsable pid leaves launched empty and
      // so rejects the pair below.
      launched = parsePID(entry.substr(std::string_view("GIO_LAUNCHED_DESKTOP_FILE_PID=").size()));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!file || file->empty() || !launched) return std::nullopt;
  return LaunchedDesktopFile{*file, *launched};
}

std::optional<std::string> ProcessFacts::fileInRoot(std::int32_t pid, const fs::path& relative,
                                                    std::size_t limit) const {
  // relative_path drops a leading root, so "/etc/x" is opened under the process's root link
  // instead of replacing the whole path.
  std::ifstream in(root_ / std::to_string(pid) / "root" / relative.relative_path(),
                   std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  // The string shrinks to the bytes actually read, so a shorter file comes back whole and a limit
  // of 0 gives an empty string.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace pellora
