#include <gtest/gtest.h>

#include "recorder/cli/stop_triggers.h"

namespace pellora {
namespace {

TEST(StdinCommand, RecognisesOnlyTheStopCommand) {
  const struct {
    std::string line;
    bool stops;
  } cases[] = {
      {R"({"cmd":"stop"})", true},
      {" \t{\"cmd\":\"stop\"}\t ", true},
      {"\xC2\xA0{\"cmd\":\"stop\"}\xE2\x80\x83", true},  // no-break and em space trimmed
      {R"({"cmd":"stop","extra":[1,2],"why":null})", true},
      {R"({"cmd":"Stop"})", false},
      {"stop", false},
      {R"({"cmd":["stop"]})", false},
      {R"({"cmd":1})", false},
      {R"({"command":"stop"})", false},
      {R"(["stop"])", false},
      {R"({"cmd":"stop")", false},
      {R"({"cmd":"capture","trigger":"manual"})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(StdinCommand::isStop(c.line), c.stops);
  }
}

TEST(StdinCommand, ReplacesInvalidUtf8) {
  EXPECT_EQ(StdinCommand::decoded("ok \xFF end"), "ok \xEF\xBF\xBD end");
  EXPECT_EQ(StdinCommand::decoded("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(StopReason, RawValues) {
  EXPECT_EQ(rawValue(StopReason::requested), "requested");
  EXPECT_EQ(rawValue(StopReason::signal), "signal");
  EXPECT_EQ(rawValue(StopReason::limit), "limit");
  EXPECT_EQ(rawValue(StopReason::stdinClosed), "stdin_closed");
  EXPECT_EQ(rawValue(StopReason::micLost), "mic_lost");
}

}  // namespace
}  // namespace pellora
