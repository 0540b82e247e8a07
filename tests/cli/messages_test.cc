/*
 * Checks, byte for byte, the JSON line that Output::line writes for each message record, plus the
 * small conversions behind some fields: level rounding in LevelsMessage::fromPeaks and the text
 * form of ShotTrigger. Most cases leave some optional field empty, because records differ on
 * whether an empty value is written as null or left out. The version line here must match the one
 * the end-to-end entry test expects from the built program.
 */
#include "recorder/cli/messages.h"

#include <gtest/gtest.h>

#include "recorder/cli/output.h"
#include "recorder/cli/session_messages.h"

namespace pellora {
namespace {

// Whole-string comparison also fixes key order and number format: whole doubles such as t 3 and
// the float peak 0 come out as 3.0 and 0.0. Some records drop absent keys (the self-test reason,
// the warning's failedWrites, the meeting warning's app), while others write null (defaultInput,
// batteryPercent, bundleId, muted). The meeting warning writes version as null only when an app is
// set.
TEST(Messages, EncodeAbsentValuesAsNullOrOmitAsEachRecordSays) {
  const struct {
    std::string name;
    std::string line;
    std::string expected;
  } cases[] = {
      {"devices without default",
       Output::line(DevicesMessage{{{"mic-1", "Mic", 2, false}}, std::nullopt}),
       R"({"v":1,"type":"devices","inputs":[{"uid":"mic-1","name":"Mic","channels":2,"isDefault":false}],"defaultInput":null})"},
      {"power without battery", Output::line(PowerMessage{false, "nominal", false, std::nullopt}),
       R"({"v":1,"type":"power","lowPowerMode":false,"thermal":"nominal","onBattery":false,"batteryPercent":null})"},
      {"disk protection found nothing",
       Output::line(DiskProtectionMessage{{"unknown", "system", {}, {}, {}, {}}}),
       R"({"v":1,"type":"diskProtection","state":"unknown","disk":"system","name":null,"id":null,"scheme":null,"raw":null})"},
      {"self-test heard", Output::line(SelfTestMessage{"heard", 0.25f, std::nullopt}),
       R"({"v":1,"type":"selfTest","result":"heard","peak":0.25})"},
      {"self-test failed", Output::line(SelfTestMessage{"failed", 0, "no output device"}),
       R"({"v":1,"type":"selfTest","result":"failed","peak":0.0,"reason":"no output device"})"},
      {"meeting warning without app",
       Output::line(MeetingWarningMessage{UnknownUIReason::testWindow, {}, {}}),
       R"({"v":1,"type":"warning","code":"meeting_ui_unknown","message":"The test meeting window was not recognised: test window.","reason":"test_window"})"},
      {"meeting warning with app",
       Output::line(MeetingWarningMessage{UnknownUIReason::notBuilt, MeetingApp::zoom, {}}),
       R"({"v":1,"type":"warning","code":"meeting_ui_unknown","message":"The Zoom meeting window was not recognised: this app is not supported yet.","reason":"not_built","app":"zoom","version":null})"},
      {"mic in use", Output::line(MicInUseMessage{"Recorder", std::nullopt, 4242, true}),
       R"({"v":1,"type":"micInUse","app":"Recorder","bundleId":null,"pid":4242,"active":true})"},
      {"participants",
       Output::line(ParticipantsMessage{12.5, {{"Ann", std::nullopt, false}, {"Bo", true, true}}}),
       R"({"v":1,"type":"participants","t":12.5,"people":[{"name":"Ann","muted":null,"presenting":false},{"name":"Bo","muted":true,"presenting":true}]})"},
      {"screen target",
       Output::line(ScreenTargetMessage{3, "unknown", {{7, std::nullopt, 800, 600}}}),
       R"({"v":1,"type":"screenTarget","t":3.0,"app":"unknown","windows":[{"id":7,"title":null,"w":800,"h":600}]})"},
      {"screenshot",
       Output::line(
           ScreenshotMessage{1, "/s/0001.jpg", 640, 480, 1234, ShotTrigger::automatic, "App"}),
       R"({"v":1,"type":"screenshot","t":1.0,"path":"/s/0001.jpg","width":640,"height":480,"bytes":1234,"trigger":"auto","app":"App"})"},
      {"screen grant", Output::line(ScreenGrantMessage{2.5, "8c1f-token"}),
       R"({"v":1,"type":"screenGrant","t":2.5,"token":"8c1f-token"})"},
      {"warning without count",
       Output::line(WarningMessage{"limit_near", "The recording stops in 15 minutes.", {}}),
       R"({"v":1,"type":"warning","code":"limit_near","message":"The recording stops in 15 minutes."})"},
      {"warning with count", Output::line(WarningMessage{"write_gaps", "", 3}),
       R"({"v":1,"type":"warning","code":"write_gaps","message":"","failedWrites":3})"},
      {"version", Output::line(VersionMessage{}),
       R"({"v":1,"type":"version","version":"0.4.0-preview.10","protocol":1,"os":"linux"})"},
  };
  // Every line is built before the loop runs, so the trace is what names the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.expected);
  }
}

// Negative values and NaN become 0, values above 1 become 1, and the rest go to the nearest
// thousandth: 0.0004 gives 0, 0.0005 gives 0.001, 0.12345 gives 0.123 and 0.9996 gives 1.
TEST(Messages, LevelsAreClampedAndRoundedToThreeDecimals) {
  const struct {
    float peak;
    double level;
  } cases[] = {{-0.5f, 0},        {0.0f, 0},    {0.0004f, 0}, {0.0005f, 0.001},
               {0.12345f, 0.123}, {0.9996f, 1}, {1.7f, 1},    {std::nanf(""), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peak);
    // Each peak is tried in both positions with the other at 0, so you and others must be clamped
    // and rounded the same way.
    EXPECT_EQ(LevelsMessage::fromPeaks(c.peak, 0).you, c.level);
    EXPECT_EQ(LevelsMessage::fromPeaks(0, c.peak).others, c.level);
  }
}

// Parsing is case-sensitive, so Manual yields no value, and automatic is spelled auto in its text.
TEST(Messages, ShotTriggerReadsAndWritesItsText) {
  EXPECT_EQ(shotTriggerFromRaw("auto"), ShotTrigger::automatic);
  EXPECT_EQ(shotTriggerFromRaw("manual"), ShotTrigger::manual);
  EXPECT_EQ(shotTriggerFromRaw("Manual"), std::nullopt);
  EXPECT_EQ(rawValue(ShotTrigger::manual), "manual");
}

}  // namespace
}  // namespace pellora
