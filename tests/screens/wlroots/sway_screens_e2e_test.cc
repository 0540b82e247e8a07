// The screen commands on sway (scripts/test-env --sway: wlroots' headless back end, one
// 1280x800 output, xdg-desktop-portal-wlr, no XWayland). The wlroots portal shares whole outputs
// only, so no window can be captured there: the commands must say so at once instead of asking
// the portal for a window it cannot give.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace pellora::testing {
namespace {

using namespace std::chrono_literals;

class SwayScreensE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* desktop = std::getenv("PELLORA_TEST_DESKTOP");
    if (desktop == nullptr || std::string(desktop) != "sway") {
      GTEST_SKIP() << "run under scripts/test-env --sway";
    }
    // The answers below hold for a session without XWayland, as sway runs here.
    ASSERT_EQ(std::getenv("DISPLAY"), nullptr) << "the sway session has an X display";
    // ... and with a portal that answers but offers monitors only (AvailableSourceTypes 1), so
    // that a refusal is the portal's offer and not a portal out of reach.
    const ProcessResult types = runProcess(
        {"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop",
         "--object-path", "/org/freedesktop/portal/desktop", "--method",
         "org.freedesktop.DBus.Properties.Get", "org.freedesktop.portal.ScreenCast",
         "AvailableSourceTypes"},
        {}, 30s);
    ASSERT_EQ(types.out, "(<uint32 1>,)\n") << types.err;
  }
};

TEST_F(SwayScreensE2E, ScreenAccessIsNotGrantedWithoutWindowSources) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"screen-access"}, {"screen-access", "--request"}}) {
    SCOPED_TRACE(arguments.back());
    std::vector<std::string> argv = {PELLORA_RECORDER_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProcessResult result = runProcess(argv, {}, 30s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "{\"v\":1,\"type\":\"screenAccess\",\"granted\":false}\n") << result.err;
  }
}

TEST_F(SwayScreensE2E, PickAndCaptureIsRefusedAtOnceAndWritesNothing) {
  for (const bool keepGrant : {false, true}) {
    SCOPED_TRACE(keepGrant ? "--keep-grant" : "without --keep-grant");
    const TempDir dir("pellora-sway-pick");
    const std::string out = dir.file("shot.jpg");
    std::vector<std::string> argv = {PELLORA_RECORDER_PATH, "pick-and-capture", "--out", out};
    if (keepGrant) argv.push_back("--keep-grant");

    // The refusal comes from the portal's offer alone: no session is asked for, so nothing
    // waits for a dialog or a request's 10 s.
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult result = runProcess(argv, {}, 30s);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(result.status, 5) << result.out << result.err;
    EXPECT_EQ(result.out,
              "{\"v\":1,\"type\":\"error\",\"code\":\"capture_failed\",\"message\":\"Recording "
              "failed: the window picker did not open (the ScreenCast portal offers no window "
              "sources).\"}\n");
    EXPECT_EQ(result.err, "");
    EXPECT_LT(took, 2s) << std::chrono::duration<double>(took).count() << " s";
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
  }
}

TEST_F(SwayScreensE2E, DisplaysListsTheHeadlessOutput) {
  const ProcessResult result = runProcess({PELLORA_RECORDER_PATH, "displays"}, {}, 30s);
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(result.lines.size(), 1u) << result.out;
  const nlohmann::json line = nlohmann::json::parse(result.lines[0]);
  ASSERT_EQ(line["displays"].size(), 1u) << line;
  const uint64_t id = line["displays"][0]["id"].get<uint64_t>();
  EXPECT_EQ(line["displays"][0]["hasNotch"], false);
  EXPECT_EQ(line["displays"][0]["safeTop"], 0);
  // The output's global name, with wlroots' name for it and the mode of the session's config.
  const std::regex output("^displays: " + std::to_string(id) +
                          " HEADLESS-1 \".*\" 1280x800\\+0\\+0 scale 1\n$");
  EXPECT_TRUE(std::regex_match(result.err, output)) << result.err;
}

}  // namespace
}  // namespace pellora::testing
