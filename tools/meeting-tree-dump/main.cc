// meeting-tree-dump: captures the accessibility tree of every running process of a meeting
// program and writes it as a "pellora.meeting-tree.v1" dump, with the names of the people the
// program's adapter finds replaced by placeholders. For adapter authors; the recorder never
// writes dumps.
//
//   meeting-tree-dump --app teams|zoom|meet|chromium [--out FILE]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/meeting/meeting_adapter.h"
#include "recorder/meeting/meeting_tree_json.h"
#include "recorder/meeting/system_meeting_accessibility.h"

namespace {

using namespace pellora;

constexpr std::string_view kUsage =
    "usage: meeting-tree-dump --app teams|zoom|meet|chromium [--out FILE]\n";
// Chromium is captured as a Meet browser: its ids are the last two of the meet list.
constexpr std::size_t kChromiumIds = 2;
// A dump wants the whole tree rather than a watch's 30 ms look.
constexpr MeetingWalkBudget kDumpBudget{20000, 2000.0, 128};

int usage() {
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> appText;
  std::optional<std::string> out;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--app" && i + 1 < args.size()) {
      appText = std::string(args[++i]);
    } else if (args[i] == "--out" && i + 1 < args.size()) {
      out = std::string(args[++i]);
    } else {
      return usage();
    }
  }
  if (!appText) return usage();
  const bool chromium = *appText == "chromium";
  const auto app = chromium ? std::optional(MeetingApp::meet) : meetingAppFromRaw(*appText);
  if (!app) return usage();

  std::span<const std::string_view> ids = linuxAppIds(*app);
  if (chromium) ids = ids.last(kChromiumIds);
  // Debian's browser starts from a wrapper script, so its desktop file does not name the
  // binary that runs: the executable's name finds it.
  static constexpr std::string_view kBrowserExecutables[] = {"chromium"};
  const std::span<const std::string_view> executables =
      *app == MeetingApp::meet ? std::span<const std::string_view>(kBrowserExecutables)
                               : linuxExecutables(*app);
  const MeetingAdapter& adapter = MeetingAdapters::adapter(*app);

  const auto accessibility = makeSystemMeetingAccessibility();
  if (!accessibility->isTrusted()) {
    std::cerr << "meeting-tree-dump: the accessibility bus is not reachable\n";
    return 8;
  }
  const std::vector<MeetingTarget> targets = accessibility->targets(ids, executables);
  if (targets.empty()) {
    std::cerr << "meeting-tree-dump: no " << *appText << " process is running\n";
    return 1;
  }

  std::vector<MeetingNode> windows;
  MeetingTree::Walk walk;
  std::optional<std::string> version;
  for (const MeetingTarget& target : targets) {
    CapturedWindows captured =
        accessibility->capture(target, kDumpBudget, adapter.usesWebAccessibility());
    std::cerr << "meeting-tree-dump: pid " << target.pid << " (" << target.bundleId << ") "
              << captured.walk.nodes << " nodes in " << captured.walk.ms << " ms"
              << (captured.walk.truncated ? ", truncated" : "") << "\n";
    if (!version) version = target.appVersion;
    walk.nodes += captured.walk.nodes;
    walk.ms += captured.walk.ms;
    walk.truncated = walk.truncated || captured.walk.truncated;
    for (MeetingNode& window : captured.windows) windows.push_back(std::move(window));
  }
  accessibility->restoreWebAccessibility();

  // The people the adapter recognises become "Person 1", "Person 2", ... in every text.
  RedactionPairs pairs;
  const MeetingReading reading = adapter.read(windows);
  if (const auto* found = std::get_if<MeetingReading::Found>(&reading.value)) {
    for (const MeetingPerson& person : found->people) {
      pairs.emplace_back(person.name, "Person " + std::to_string(pairs.size() + 1));
    }
  }
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const MeetingTree tree =
      MeetingTree::make(*app, version, now, std::nullopt, walk, std::move(windows)).redacted(pairs);
  const std::string text = encodeMeetingTreeFile(tree) + "\n";
  if (!out) {
    std::cout << text;
    return std::cout.good() ? 0 : 1;
  }
  std::ofstream file(*out, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.good()) {
    std::cerr << "meeting-tree-dump: could not write " << *out << "\n";
    return 1;
  }
  return 0;
}
