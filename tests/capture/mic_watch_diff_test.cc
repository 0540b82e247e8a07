/*
 * Drives one MicWatchDiff through a series of snapshots of processes using a microphone, and
 * checks the started and stopped changes it reports for each. The diff remembers the previous
 * snapshot between calls, so the steps only make sense in order. The pid given to the constructor
 * never shows up in a report.
 */
#include <gtest/gtest.h>

#include "recorder/capture/mic_activity.h"
#include "tests/capture/printers.h"

namespace pellora {
namespace {

// Builds an active entry whose fields are in the order pid, app, bundle id, isActive, as
// printers.h prints them.
MicProcess active(std::int32_t pid, std::string app, std::optional<std::string> bundleId = {}) {
  return {pid, std::move(app), std::move(bundleId), true};
}

TEST(MicWatchDiff, ReportsAppearanceAndDisappearanceOfPidsOnly) {
  const MicProcess zoom = active(40, "Zoom", "us.zoom.Zoom");
  const MicProcess rec = active(30, "pw-record");
  const MicProcess chat = active(50, "Chat", "chat-app");
  // Expected changes come ordered by pid whatever the input order, e.g. rec (30) before zoom (40).
  // Inactive entries are ignored, and a stop reports the entry as it was last seen.
  const struct {
    const char* step;
    std::vector<MicProcess> snapshot;
    std::vector<MicChange> changes;
  } steps[] = {
      {"nothing records", {}, {}},
      // Unsorted input, an inactive entry and this program itself.
      {"two start",
       {zoom, MicProcess{60, "Idle", {}, false}, active(7, "pellora-recorder"), rec},
       {{rec, true}, {zoom, true}}},
      {"unchanged", {rec, zoom}, {}},
      {"a renamed process is not news", {active(30, "renamed"), zoom}, {}},
      {"one stops while another starts",
       {chat, active(30, "renamed")},
       {{zoom, false}, {chat, true}}},
      {"all stop, as last seen", {}, {{active(30, "renamed"), false}, {chat, false}}},
      {"stays quiet", {}, {}},
  };
  // 7 is the pid of the pellora-recorder entry in the second step, which is left out of the
  // changes.
  MicWatchDiff diff(7);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    EXPECT_EQ(diff.changes(s.snapshot), s.changes);
  }
}

TEST(MicWatchDiff, TheFirstOccurrenceOfAPidWins) {
  MicWatchDiff diff(1);
  // With a pid listed twice in one snapshot, the first entry is the one remembered, and it is the
  // one reported when the pid goes away.
  EXPECT_EQ(diff.changes({active(5, "first"), active(5, "second")}),
            (std::vector<MicChange>{{active(5, "first"), true}}));
  EXPECT_EQ(diff.changes({}), (std::vector<MicChange>{{active(5, "first"), false}}));
}

}  // namespace
}  // namespace pellora
