#include "recorder/capture/recording_activity.h"

#include <gtest/gtest.h>

#include "recorder/capture/linux/logind_activity.h"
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
  RecordingActivity activity(system);
  activity.begin();
  EXPECT_TRUE(activity.isActive());
  activity.end();
  EXPECT_FALSE(activity.isActive());
}

}  // namespace
}  // namespace pellora
