/*
 * Tests the code between a chosen window and its capture stream: how point sizes become pixel
 * sizes, the stream and screenshot settings built from them, and how per-sample attachments become
 * frame or suspension events. It also tests the per-window retry backoff after stream failures and
 * the filtering of shareable windows by wanted id. Finally it tests recognition of the user's
 * refusal among thrown failures. FakeWindowStream records every configuration update so the tests
 * can check when a resize causes one.
 */
#include "recorder/screens/window_stream.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "recorder/screens/retry_schedule.h"
#include "recorder/screens/sample_attachments.h"
#include "recorder/screens/shareable_windows.h"
#include "recorder/screens/stream_failure.h"
#include "recorder/screens/testing/fake_window_system.h"
#include "recorder/screens/window_picker.h"

namespace pellora {
namespace {

// Each pixel dimension is points times scale, rounded half away from zero and clamped to the range
// [1, int32 max]. For example, 800.4 x 2 = 1600.8 becomes 1601 and 600.5 x 2 = 1201. A value of
// 0.2 rounds to 0 and becomes 1, NaN becomes 1, and 1e12 is clamped to int32 max.
TEST(CaptureSize, RoundsHalvesAwayAndNeverGoesBelowOnePixel) {
  const struct {
    double width, height, scale;
    PixelSize expected;
  } cases[] = {
      {800.4, 600.5, 2, {1601, 1201}},
      {0, 0, 2, {1, 1}},
      {0.2, 0.2, 1, {1, 1}},
      {1280, 800, 1, {1280, 800}},
      {900.3, 500.5, 2, {1801, 1001}},
      {std::numeric_limits<double>::quiet_NaN(), 1e12, 1, {1, std::numeric_limits<int32_t>::max()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " @" << c.scale);
    EXPECT_EQ(captureSize(c.width, c.height, c.scale), c.expected);
  }
}

// ShareableWindow is given as id, point width, point height, scale, and the second argument is the
// minimum frame interval in milliseconds.
TEST(StreamConfiguration, CapturesBgraAtThePixelSizeOncePerInterval) {
  const StreamConfiguration configuration =
      streamConfiguration(ShareableWindow{7, 800.4, 600.5, 2}, 2000);
  EXPECT_EQ(configuration.width, 1601);
  EXPECT_EQ(configuration.height, 1201);
  EXPECT_EQ(configuration.pixelFormat, kPixelFormatBGRA);
  EXPECT_FALSE(configuration.showsCursor);
  EXPECT_FALSE(configuration.capturesAudio);
  EXPECT_EQ(configuration.minimumFrameIntervalMs, 2000);
  EXPECT_EQ(configuration.queueDepth, 3);
}

TEST(ScreenshotConfiguration, UsesThePickedWindowsPixelSize) {
  PickedWindow window;
  window.contentRect = {10, 20, 900.3, 500.5};
  window.pointPixelScale = 2;
  // Only the rect's width and height times pointPixelScale count, not its origin: 900.3 x 2 =
  // 1800.6 rounds to 1801 and 500.5 x 2 = 1001.
  EXPECT_EQ(screenshotConfiguration(window), (ScreenshotConfiguration{1801, 1001, false}));
}

TEST(WindowStream, AsksForANewCaptureSizeOnlyWhenThePixelSizeChanges) {
  FakeWindowStream stream(ShareableWindow{42, 800, 600, 2}, 1000, [](StreamEvent) {});
  EXPECT_EQ(stream.windowID(), 42u);
  EXPECT_EQ(stream.scale(), 2);
  // The stream starts at 1600 x 1200. None of these four calls may add an update with the same
  // pixels as the current size, whether from unchanged rounding or from a repeated resize.
  stream.resize(800.2, 600.2);  // 1600.4 × 1200.4 still rounds to the same pixels
  stream.resize(1000, 700);
  stream.resize(1000, 700);
  stream.resize(0, 0);
  std::vector<PixelSize> sizes;
  for (const StreamConfiguration& c : stream.configurationUpdates) {
    sizes.push_back({c.width, c.height});
    // An update changes only the size: the interval given at construction is kept.
    EXPECT_EQ(c.minimumFrameIntervalMs, 1000);
  }
  EXPECT_EQ(sizes, (std::vector<PixelSize>{{2000, 1400}, {1, 1}}));
  EXPECT_EQ(stream.pixelWidth(), 1);
  EXPECT_EQ(stream.pixelHeight(), 1);
}

// Attachments are status, display time in nanoseconds, content rect in points, and scale factor.
// Only status 0 with an image gives a frame, and only status 3 gives StreamSuspended even without
// one. A display time of 2.5e9 becomes 2.5 s, and a missing one takes the passed now, 99.5. The
// rect times scale has its origin floored and its far edge ceiled: 10.25 x 2 = 20.5 becomes 20,
// and (10.25 + 100) x 2 = 220.5 becomes 221, so the width is 201. The rect is clipped to the
// buffer, and a rect wholly outside it or a non-finite scale falls back to the full buffer.
TEST(StreamEvent, TurnsSampleAttachmentsIntoEvents) {
  const auto buffer = PixelBuffer::create(400, 200);
  const struct {
    const char* name;
    SampleAttachments attachments;
    bool withImage;
    std::optional<StreamEvent> expected;
  } cases[] = {
      {"no status", {}, true, std::nullopt},
      {"idle", {1, {}, {}, {}}, true, std::nullopt},
      {"blank", {2, {}, {}, {}}, true, std::nullopt},
      {"started", {4, {}, {}, {}}, true, std::nullopt},
      {"stopped", {5, {}, {}, {}}, true, std::nullopt},
      {"unknown status", {17, {}, {}, {}}, true, std::nullopt},
      {"suspended without image", {3, {}, {}, {}}, false, StreamSuspended{}},
      {"complete without image", {0, {}, {}, {}}, false, std::nullopt},
      {"complete without content rect",
       {0, 2'500'000'000, {}, {}},
       true,
       StreamFrame{2.5, buffer, {0, 0, 400, 200}}},
      {"content rect scaled and widened",
       {0, 1'000'000'000, PointRect{10.25, 0, 100, 50}, 2.0},
       true,
       StreamFrame{1, buffer, {20, 0, 201, 100}}},
      {"scale factor missing counts as 1",
       {0, 0, PointRect{10.25, 0.5, 100, 50}, {}},
       true,
       StreamFrame{0, buffer, {10, 0, 101, 51}}},
      {"content rect clamped to the buffer",
       {0, 0, PointRect{-10, 150, 500, 100}, 1.0},
       true,
       StreamFrame{0, buffer, {0, 150, 400, 50}}},
      {"content rect wholly outside",
       {0, 0, PointRect{1000, 1000, 50, 50}, 1.0},
       true,
       StreamFrame{0, buffer, {0, 0, 400, 200}}},
      {"non-finite scale",
       {0, 0, PointRect{0, 0, 10, 10}, std::numeric_limits<double>::quiet_NaN()},
       true,
       StreamFrame{0, buffer, {0, 0, 400, 200}}},
      {"no display time uses now",
       {0, {}, {}, {}},
       true,
       StreamFrame{99.5, buffer, {0, 0, 400, 200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(streamEvent(c.attachments, c.withImage ? buffer : nullptr, 99.5), c.expected);
  }
}

// failed returns true only for the first failure since the last recovery. Waits double from 2 s
// and stop at 10 s, and isWaiting ends exactly at the stored notBefore. Each window id keeps its
// own entry.
TEST(RetrySchedule, BacksOffTwoFourEightThenTenSeconds) {
  RetrySchedule schedule;
  const struct {
    bool first;
    double wait;
  } expected[] = {{true, 2}, {false, 4}, {false, 8}, {false, 10}, {false, 10}, {false, 10}};
  double now = 100;
  for (const auto& step : expected) {
    SCOPED_TRACE(testing::Message() << "failure at " << now);
    EXPECT_EQ(schedule.failed(7, now), step.first);
    EXPECT_TRUE(schedule.isWaiting(7, now + step.wait - 0.001));
    EXPECT_FALSE(schedule.isWaiting(7, now + step.wait));  // not waiting exactly at notBefore
    now += step.wait;
  }
  EXPECT_FALSE(schedule.isWaiting(8, now));

  schedule.recovered(7);
  EXPECT_TRUE(schedule.failed(7, now));
  // After recovery the entry restarts as count 1 with a 2 s wait.
  EXPECT_EQ(schedule.entries.at(7), (RetrySchedule::Entry{1, now + 2}));
}

TEST(RetrySchedule, ForgetsWindowsThatAreGone) {
  RetrySchedule schedule;
  schedule.failed(1, 0);
  schedule.failed(2, 0);
  schedule.failed(3, 0);
  // Only entries for listed ids survive, and listing id 9, which never failed, adds nothing.
  schedule.keep({2, 9});
  EXPECT_EQ(schedule.entries.size(), 1u);
  EXPECT_TRUE(schedule.isWaiting(2, 1));
  EXPECT_FALSE(schedule.isWaiting(1, 1));
  EXPECT_EQ(RetrySchedule::delay(0), 2);
}

TEST(ShareableWindows, KeepsOnlyTheWantedNumbersTheServiceLists) {
  const std::vector<ShareableWindow> listed = {{1, 800, 600, 1}, {2, 100, 100, 1}, {3, 1, 1, 2}};
  // Only ids that are both listed and wanted are kept, keyed by id: 1 was not wanted, and 4 was
  // wanted but never listed.
  const ShareableWindows::Windows kept = ShareableWindows::keep(listed, {2, 3, 4});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.at(3), listed[2]);
  EXPECT_FALSE(kept.contains(4));  // in the window list, not shareable
}

// Only a StreamFailure whose domain is the stream error domain and whose code is kUserDeclined
// counts. The same code in another domain, another code, other exception types, a non-exception
// payload and a null pointer all give false.
TEST(ShareableWindows, RecognisesOnlyTheUsersRefusal) {
  const auto asPointer = [](auto failure) { return std::make_exception_ptr(failure); };
  EXPECT_TRUE(ShareableWindows::isPermissionError(
      asPointer(StreamFailure::userDeclined("The user declined."))));
  EXPECT_FALSE(ShareableWindows::isPermissionError(asPointer(
      StreamFailure(std::string(StreamFailure::kStreamErrorDomain), -3802, "Other failure."))));
  EXPECT_FALSE(ShareableWindows::isPermissionError(
      asPointer(StreamFailure("some.other.domain", StreamFailure::kUserDeclined, "x"))));
  EXPECT_FALSE(ShareableWindows::isPermissionError(asPointer(std::runtime_error("x"))));
  EXPECT_FALSE(ShareableWindows::isPermissionError(asPointer(42)));
  EXPECT_FALSE(ShareableWindows::isPermissionError(std::exception_ptr()));
}

}  // namespace
}  // namespace pellora
