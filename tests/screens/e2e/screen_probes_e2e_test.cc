// displays and screen-access against real X servers: the test desktop, a server without
// Composite, and no display at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tests/screens/e2e/x_desktop.h"

namespace pellora::testing {
namespace {

nlohmann::json probe(const std::string& display, std::vector<std::string> arguments) {
  std::vector<std::string> program = {PELLORA_RECORDER_PATH};
  program.insert(program.end(), arguments.begin(), arguments.end());
  const ProcessResult result = runProcess(onDisplay(display, program), {}, 20s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.lines.size(), 1u) << result.out;
  return result.lines.empty() ? nlohmann::json() : nlohmann::json::parse(result.lines[0]);
}

// Skipped when DISPLAY is unset, because the test desktop is only reachable under the test
// environment script.
TEST(DisplaysE2E, TheTestDesktopIsOneScreenWithoutANotch) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) GTEST_SKIP() << "run under scripts/test-env";
  const nlohmann::json line = probe(display, {"displays"});
  EXPECT_EQ(line["type"], "displays");
  ASSERT_EQ(line["displays"].size(), 1u) << line;
  EXPECT_NE(line["displays"][0]["id"].get<uint64_t>(), 0u);
  EXPECT_EQ(line["displays"][0]["hasNotch"], false);
  EXPECT_EQ(line["displays"][0]["safeTop"], 0);
}

// An empty display name is passed, and the whole line must equal the versioned empty-list object,
// so no extra fields may appear.
TEST(DisplaysE2E, NoDisplayGivesAnEmptyList) {
  const nlohmann::json line = probe("", {"displays"});
  EXPECT_EQ(line, nlohmann::json::parse(R"({"v":1,"type":"displays","displays":[]})"));
}

// There are five cases. The test desktop grants access with or without --request, no display
// refuses both ways, and a private server started with the Composite extension disabled refuses.
TEST(ScreenAccessE2E, GrantedWhereADisplayWithCompositeOpens) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) GTEST_SKIP() << "run under scripts/test-env";
  PrivateXServer withoutComposite({"-extension", "Composite"});
  const struct {
    std::string display;
    std::vector<std::string> arguments;
    bool granted;
  } cases[] = {
      {display, {"screen-access"}, true},
      {display, {"screen-access", "--request"}, true},
      {"", {"screen-access"}, false},
      {"", {"screen-access", "--request"}, false},
      {withoutComposite.display(), {"screen-access"}, false},
  };
  for (const auto& c : cases) {
    // The trace names the display and the last argument, so a failing case shows which of the five
    // it was.
    SCOPED_TRACE(c.display + " " + c.arguments.back());
    const nlohmann::json line = probe(c.display, c.arguments);
    EXPECT_EQ(line["type"], "screenAccess");
    EXPECT_EQ(line["granted"], c.granted);
  }
}

}  // namespace
}  // namespace pellora::testing
