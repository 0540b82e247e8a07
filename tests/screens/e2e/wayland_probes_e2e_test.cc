// displays and screen-access on a Wayland session whose portal shares windows
// (scripts/test-env-wayland: headless GNOME or KDE Plasma with one virtual monitor, its portals
// and XWayland), with XWayland's display in reach and out of it, and with the compositor or the
// portal out of reach.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/screens/e2e/x_desktop.h"
#include "tests/support/wayland_session.h"

namespace pellora::testing {
namespace {

struct Probe {
  nlohmann::json line;
  std::string err;
};

// The recorder run through env(1) with `settings` ("-u NAME" pairs first, then "NAME=value").
Probe probe(std::vector<std::string> settings, std::vector<std::string> arguments) {
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), settings.begin(), settings.end());
  argv.push_back(PELLORA_RECORDER_PATH);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const ProcessResult result = runProcess(argv, {}, 30s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.lines.size(), 1u) << result.out;
  return {result.lines.empty() ? nlohmann::json() : nlohmann::json::parse(result.lines[0]),
          result.err};
}

class WaylandProbesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestDesktop desktop = testDesktop();
    if (desktop != TestDesktop::gnome && desktop != TestDesktop::kde) {
      GTEST_SKIP() << "run under scripts/test-env --wayland or --kde";
    }
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "the session has no XWayland display";
    xwayland_ = display;
  }

  // An X client on XWayland, so that the server is surely running for the cases that use it.
  void startXWaylandClient() {
    client_ = std::make_unique<XTestClient>(xwayland_);
    client_->open("xwayland-probe", 200, 120, "3366cc");
  }

  std::string xwayland_;
  std::unique_ptr<XTestClient> client_;
};

TEST_F(WaylandProbesE2E, DisplaysListsTheVirtualMonitorWithAndWithoutXWayland) {
  const Probe withoutX = probe({"-u", "DISPLAY"}, {"displays"});
  ASSERT_EQ(withoutX.line["displays"].size(), 1u) << withoutX.line;
  const uint64_t id = withoutX.line["displays"][0]["id"].get<uint64_t>();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(withoutX.line["displays"][0]["hasNotch"], false);
  EXPECT_EQ(withoutX.line["displays"][0]["safeTop"], 0);
  const std::regex monitor("displays: " + std::to_string(id) +
                           " \\S+ \".*\" " + monitorSize() + "\\+0\\+0 scale 1\n");
  EXPECT_TRUE(std::regex_search(withoutX.err, monitor)) << withoutX.err;

  // With XWayland running and reachable the compositor still answers: the same output id, not
  // one of XWayland's RandR outputs.
  startXWaylandClient();
  const Probe withX = probe({"DISPLAY=" + xwayland_}, {"displays"});
  EXPECT_EQ(withX.line, withoutX.line);
  EXPECT_TRUE(std::regex_search(withX.err, monitor)) << withX.err;
}

TEST_F(WaylandProbesE2E, DisplaysFallsBackToXWaylandOnlyWithoutACompositor) {
  startXWaylandClient();
  const Probe fallback =
      probe({"WAYLAND_DISPLAY=pellora-no-compositor", "DISPLAY=" + xwayland_}, {"displays"});
  ASSERT_EQ(fallback.line["displays"].size(), 1u) << fallback.line;
  EXPECT_NE(fallback.err.find(" " + monitorSize() + "+0+0 "), std::string::npos) << fallback.err;

  const Probe nothing =
      probe({"-u", "DISPLAY", "WAYLAND_DISPLAY=pellora-no-compositor"}, {"displays"});
  EXPECT_EQ(nothing.line, nlohmann::json::parse(R"({"v":1,"type":"displays","displays":[]})"));
}

TEST_F(WaylandProbesE2E, ScreenAccessIsGrantedByThePortalOrXWayland) {
  startXWaylandClient();
  const std::string noBus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/pellora-bus";
  const struct {
    const char* name;
    std::vector<std::string> settings;
    std::vector<std::string> arguments;
    bool granted;
  } cases[] = {
      {"the portal, without XWayland", {"-u", "DISPLAY"}, {"screen-access"}, true},
      {"the portal, asked to request", {"-u", "DISPLAY"}, {"screen-access", "--request"}, true},
      // No address: the bus is found in XDG_RUNTIME_DIR, never launched.
      {"the portal on the runtime dir's bus",
       {"-u", "DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS"},
       {"screen-access"},
       true},
      {"XWayland, without a portal", {"DISPLAY=" + xwayland_, noBus}, {"screen-access"}, true},
      {"the portal and XWayland", {"DISPLAY=" + xwayland_}, {"screen-access"}, true},
      {"neither", {"-u", "DISPLAY", noBus}, {"screen-access"}, false},
      {"neither, asked to request",
       {"-u", "DISPLAY", noBus},
       {"screen-access", "--request"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Probe result = probe(c.settings, c.arguments);
    EXPECT_EQ(result.line["type"], "screenAccess");
    EXPECT_EQ(result.line["granted"], c.granted);
  }
}

}  // namespace
}  // namespace pellora::testing
