#include "recorder/capture/recording_activity.h"

#include <gtest/gtest.h>

#include <string>

#include "recorder/capture/logind/logind_activity.h"
#include "recorder/capture/testing/fake_activity_starting.h"

namespace pellora {
namespace {

TEST(RecordingActivityTest, HoldsOneActivityBetweenBeginAndEnd) {
  FakeActivityStarting starter;
  {
    RecordingActivity activity(starter);
    activity.end();  // nothing held: nothing to end
    EXPECT_TRUE(starter.ended.empty());
    activity.begin();
    activity.begin();
    EXPECT_TRUE(activity.isActive());
    ASSERT_EQ(starter.begun.size(), 1u);
    EXPECT_EQ(starter.begun[0].options, 0xFF00EFFFFFull);
    EXPECT_EQ(starter.begun[0].reason, "Recording a meeting");
    activity.end();
    EXPECT_FALSE(activity.isActive());
    EXPECT_EQ(starter.ended, std::vector<ActivityStarting::Token>{1});
    activity.begin();
  }
  // Releasing ends what is held.
  EXPECT_EQ(starter.ended, (std::vector<ActivityStarting::Token>{1, 2}));
}

TEST(SystemActivityTest, WithoutLogindHoldsNothingAndStaysQuiet) {
  // A bus address nobody listens on stands for a machine without logind.
  SystemActivity system("unix:path=/nonexistent/pellora-test-bus");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const ActivityStarting::Token token =
      system.begin(RecordingActivity::options, RecordingActivity::reason);
  const bool held = system.holdsInhibitor(token);
  system.end(token);
  // The recording goes on: its activity is active even though nothing is held.
  RecordingActivity activity(system);
  activity.begin();
  const bool active = activity.isActive();
  activity.end();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(held);
  EXPECT_TRUE(active);
  EXPECT_FALSE(activity.isActive());
  // Nothing on either stream: stdout carries only protocol lines, and a missing logind is
  // an ordinary machine, not a fault worth a diagnostic.
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace pellora
