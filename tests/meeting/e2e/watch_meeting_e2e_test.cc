// The built pellora-recorder's watch-meeting and ax-trust against the test desktop's real
// accessibility bus and real programs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "recorder/meeting/atspi/atspi_replies.h"
#include "recorder/meeting/atspi/libdbus_transport.h"
#include "tests/meeting/e2e/shared_programs.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ProcessResult;
using testing::runProcess;
using testing::SharedPrograms;
using testing::splitLines;
using testing::Subprocess;
using testing::TempDir;

// An address whose socket path does not exist, so any connection to it fails at once.
constexpr const char* kNoBus = "AT_SPI_BUS_ADDRESS=unix:path=/nonexistent/pellora-bus";

// argv that runs the recorder with `env` settings added (and overriding the inherited ones).
std::vector<std::string> recorder(std::vector<std::string> env, std::vector<std::string> args) {
  // env applies "NAME=VALUE" entries as settings and "-u NAME" pairs as removals before it runs
  // the recorder, so each case can both add and drop inherited variables.
  std::vector<std::string> argv{"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(PELLORA_RECORDER_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Each case runs ax-trust once; it always exits 0 with one axTrust line, and when untrusted says
// why in exactly one stderr line.
TEST(AxTrust, AnswersWhetherTheAccessibilityBusIsReachableAndSaysWhyNot) {
  // A session bus on which nothing owns org.a11y.Bus, and nothing can be started to.
  TempDir dir("pellora-session-bus");
  // No service files are configured, so org.a11y.Bus can neither be owned nor started on this bus,
  // and asking it for an address fails with ServiceUnknown.
  std::ofstream(dir.path() / "session.conf")
      << "<busconfig><type>session</type><listen>unix:path=" << dir.file("bus")
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>";
  Subprocess session({"/usr/bin/dbus-daemon", "--config-file=" + dir.file("session.conf"),
                      "--nofork", "--nopidfile", "--print-address"});
  // --print-address prints one line once the daemon listens, so the socket exists before any case
  // connects to it.
  ASSERT_EQ(session.waitForLines(1, 10s).size(), 1u);
  // With no address and no display, the recorder has to ask the session bus; the inherited session
  // bus still leads to the desktop's accessibility bus, while bareSession points it at the private
  // daemon.
  const std::vector<std::string> noAddress{"-u", "AT_SPI_BUS_ADDRESS", "-u", "DISPLAY"};
  std::vector<std::string> bareSession = noAddress;
  bareSession.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("bus"));

  const struct {
    std::string name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    bool trusted;
    // What stderr's one line says after "ax-trust: ", in part; empty: stderr stays empty.
    std::vector<std::string> why;
  } cases[] = {
      {"the desktop's bus", {}, {"ax-trust"}, true, {}},
      {"the desktop's bus, --prompt", {}, {"ax-trust", "--prompt"}, true, {}},
      {"the address asked of the session bus", noAddress, {"ax-trust"}, true, {}},
      {"nothing at the address",
       {kNoBus},
       {"ax-trust"},
       false,
       {"unix:path=/nonexistent/pellora-bus: ", "/nonexistent/pellora-bus: No such file"}},
      {"nothing at the address, --prompt",
       {kNoBus},
       {"ax-trust", "--prompt"},
       false,
       {"unix:path=/nonexistent/pellora-bus: "}},
      {"a session bus without the accessibility bus",
       bareSession,
       {"ax-trust"},
       false,
       {"no address: AT_SPI_BUS_ADDRESS is not set", "org.a11y.Bus.GetAddress on the session bus: ",
        "org.freedesktop.DBus.Error.ServiceUnknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = runProcess(recorder(c.env, c.args));
    // An unreachable bus is still status 0: the answer goes in the trusted field, never in the
    // exit status.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string("{\"v\":1,\"type\":\"axTrust\",\"trusted\":") +
                              (c.trusted ? "true" : "false") + "}\n");
    if (c.why.empty()) {
      EXPECT_EQ(result.err, "");
      continue;
    }
    const auto err = splitLines(result.err);
    ASSERT_EQ(err.size(), 1u) << result.err;
    // rfind with position 0 matches only at the start, so this checks that the line begins with
    // the prefix.
    EXPECT_EQ(err[0].rfind("ax-trust: ", 0), 0u) << err[0];
    for (const std::string& part : c.why) EXPECT_NE(err[0].find(part), std::string::npos) << err[0];
  }
}

// Status 8 with the error on stdout as a protocol line, and nothing on stderr.
TEST(WatchMeeting, WithoutABusIsOneErrorLineAndStatusEight) {
  const ProcessResult result = runProcess(recorder({kNoBus}, {"watch-meeting", "--app", "zoom"}));
  EXPECT_EQ(result.status, 8);
  ASSERT_EQ(result.lines.size(), 1u);
  const Json line = Json::parse(result.lines[0]);
  EXPECT_EQ(line["type"], "error");
  EXPECT_EQ(line["code"], "accessibility_not_trusted");
  EXPECT_EQ(result.err, "");
}

TEST(WatchMeeting, EveryStopEndsWithStatusZeroAndTheSummary) {
  const struct {
    std::string name;
    std::function<void(Subprocess&)> stop;
  } cases[] = {
      {"stop command", [](Subprocess& p) { p.write("{\"cmd\":\"stop\"}\n"); }},
      {"SIGTERM", [](Subprocess& p) { p.signal(SIGTERM); }},
      {"end of input", [](Subprocess& p) { p.closeStdin(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing of Teams runs on the test desktop: no line at all.
    Subprocess watch(recorder({}, {"watch-meeting", "--app", "teams"}));
    // Long enough for the stop sources to be in place.
    std::this_thread::sleep_for(700ms);
    // Each of the three stops must end with status 0, no protocol line, and a summary of zero
    // reads.
    c.stop(watch);
    EXPECT_EQ(watch.wait(10s), 0);
    EXPECT_EQ(watch.stdoutText(), "");
    EXPECT_EQ(watch.stderrText().rfind("watch-meeting summary \u00b7 teams \u00b7 0 reads \u00b7 "
                                       "read ms median 0.0 max 0.0 \u00b7 discovery 0 \u00b7 "
                                       "truncated 0 \u00b7 cpu ",
                                       0),
              0u)
        << watch.stderrText();
  }
}

// A private, empty bus daemon; the watch looks every 250 ms, so 800 ms allows about three looks,
// none of which finds Teams.
TEST(WatchMeeting, TheBusGoingAwayEndsTheWatchWithTheErrorAndTheSummary) {
  TempDir dir("pellora-a11y-bus");
  const std::string address = "unix:path=" + dir.file("bus");
  Subprocess bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                  "--address=" + address, "--print-address"});
  bus.waitForLines(1, 10s);
  Subprocess watch(recorder({"AT_SPI_BUS_ADDRESS=" + address},
                            {"watch-meeting", "--app", "teams", "--interval-ms", "250"}));
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(watch.stdoutLines().empty());
  // Once the bus is gone the watch ends on its own with status 8, one error line, and the summary
  // on stderr.
  bus.signal(SIGTERM);
  bus.wait(10s);
  EXPECT_EQ(watch.wait(10s), 8);
  const auto lines = watch.stdoutLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0])["code"], "accessibility_not_trusted");
  const auto err = splitLines(watch.stderrText());
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].rfind("watch-meeting summary \u00b7 teams \u00b7 ", 0), 0u) << err[0];
}

// The test desktop's accessibility bus daemon, which names its own process when asked for the
// one behind org.freedesktop.DBus.
pid_t accessibilityBusDaemon() {
  const char* address = std::getenv("AT_SPI_BUS_ADDRESS");
  if (address == nullptr) throw std::runtime_error("AT_SPI_BUS_ADDRESS is not set");
  // Opened with a 5 s limit; a failure carries its reason in bus.failure.
  const auto bus = atspi::LibdbusTransport::open(address, 5s);
  if (!bus.transport) throw std::runtime_error("the accessibility bus: " + bus.failure);
  const std::string daemon = "org.freedesktop.DBus";
  // GetConnectionUnixProcessID is asked about the name org.freedesktop.DBus itself, which the
  // daemon answers with its own pid.
  const dbus::MessagePtr reply = bus.transport->callAndWait(
      {daemon, "/org/freedesktop/DBus", daemon.c_str(), "GetConnectionUnixProcessID", &daemon},
      std::chrono::steady_clock::now() + 5s);
  const auto pid = atspi::parseUint(reply.get());
  if (!pid) throw std::runtime_error("the accessibility bus daemon did not name its process");
  return static_cast<pid_t>(*pid);
}

// Stops a process (SIGSTOP) while it lives; it goes on (SIGCONT) however the test ends.
class Stopped {
 public:
  // The destructor sends SIGCONT however the scope ends, even when an assertion returns early;
  // copies are deleted so only one object continues the process.
  explicit Stopped(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Stopped() { ::kill(pid_, SIGCONT); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  pid_t pid_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(WatchMeeting, OnlyABusThatStaysAwayEndsTheWatchAndAStalledBusNeverHangsTheProgram) {
  // Started before any timing, so the browser's start-up counts against no case; dataHome makes it
  // a google-chrome program for a Meet watch.
  SharedPrograms::browser();
  const std::string dataHome = "XDG_DATA_HOME=" + SharedPrograms::browserDataHome().string();
  const pid_t daemon = accessibilityBusDaemon();
  struct Outcome {
    int status = -1;
    std::vector<std::string> lines;
    double seconds = 0;  // from the disturbance to the end that the case waits for
    std::string err;
  };
  // A Meet watch of the desktop's browser: once it has warned (three looks), its bus daemon
  // is stopped for a while; 2 s after the daemon goes on, the stop command ends the watch.
  const auto watchThroughStop = [&](std::chrono::milliseconds stopped) {
    Outcome outcome;
    Subprocess watch(
        recorder({dataHome}, {"watch-meeting", "--app", "meet", "--interval-ms", "250"}));
    // The first line is the warning, which comes after three looks; the stall starts only once the
    // watch is past that point.
    watch.waitForLines(1, 20s);
    const auto start = std::chrono::steady_clock::now();
    {
      // The daemon is stopped for `stopped` and continued when the block closes, before the 2 s
      // pause; so seconds is at least stopped plus 2 s, for example 200 ms gives the 2.2 s
      // minimum.
      Stopped stop(daemon);
      std::this_thread::sleep_for(stopped);
    }
    std::this_thread::sleep_for(2s);
    watch.write("{\"cmd\":\"stop\"}\n");
    outcome.status = watch.wait(10s);
    outcome.seconds = secondsSince(start);
    outcome.lines = watch.stdoutLines();
    outcome.err = watch.stderrText();
    return outcome;
  };
  // A Meet watch on a private bus daemon (so the desktop's stays for the other tests) that
  // is killed a second in; `restart` starts another at the same address 300 ms later, and the
  // stop command ends the watch 4 s after the kill. Nothing of Meet is on that bus.
  const auto watchThroughKill = [](bool restart) {
    TempDir dir("pellora-a11y-bus");
    const std::string address = "unix:path=" + dir.file("bus");
    const std::vector<std::string> daemonArgv{
        "/usr/bin/dbus-daemon", "--session",      "--nofork", "--nopidfile",
        "--address=" + address, "--print-address"};
    // Kept behind a pointer so the restart can replace the killed daemon with a new process.
    auto bus = std::make_unique<Subprocess>(daemonArgv);
    bus->waitForLines(1, 10s);
    Subprocess watch(recorder({"AT_SPI_BUS_ADDRESS=" + address},
                              {"watch-meeting", "--app", "meet", "--interval-ms", "250"}));
    std::this_thread::sleep_for(1s);
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    // SIGKILL leaves the socket file in place, which is why the restart removes it before the new
    // daemon binds the same path.
    bus->signal(SIGKILL);
    bus->wait(10s);
    if (restart) {
      std::this_thread::sleep_for(300ms);
      std::filesystem::remove(dir.file("bus"));
      bus = std::make_unique<Subprocess>(daemonArgv);
      bus->waitForLines(1, 10s);
      // Sleeps up to 4 s after the kill, whatever the restart took, before sending the stop
      // command.
      std::this_thread::sleep_for(start + 4s - std::chrono::steady_clock::now());
      watch.write("{\"cmd\":\"stop\"}\n");
    }
    // Without a restart no stop command is sent: the watch must end by itself, within 15 s.
    outcome.status = watch.wait(15s);
    outcome.seconds = secondsSince(start);
    outcome.lines = watch.stdoutLines();
    outcome.err = watch.stderrText();
    return outcome;
  };
  // minSeconds follows from each run: the stall plus the 2 s pause (0.2 + 2 = 2.2, 2 + 2 = 4), or
  // the 4 s before the stop command after a restart.
  const struct {
    std::string name;
    std::function<Outcome()> run;
    int status;
    std::string lastType;  // of the last protocol line; empty: no line at all
    double minSeconds;
    double maxSeconds;
  } cases[] = {
      {"watch, bus daemon stopped 200 ms", [&] { return watchThroughStop(200ms); }, 0, "warning",
       2.2, 12},
      {"watch, bus daemon stopped 600 ms", [&] { return watchThroughStop(600ms); }, 0, "warning",
       2.6, 12},
      {"watch, bus daemon stopped 2 s", [&] { return watchThroughStop(2s); }, 0, "warning", 4, 14},
      {"watch, bus daemon restarted", [&] { return watchThroughKill(true); }, 0, "", 4, 14},
      {"watch, bus daemon killed for good", [&] { return watchThroughKill(false); }, 8, "error",
       2.5, 10},
      {"ax-trust, bus daemon stopped",
       [&] {
         // The daemon has accepted the socket but cannot answer while stopped; ax-trust must give
         // up by itself well inside 5 s.
         Stopped stop(daemon);
         const auto start = std::chrono::steady_clock::now();
         const ProcessResult result = runProcess(recorder({}, {"ax-trust"}), {}, 30s);
         return Outcome{result.status, result.lines, secondsSince(start), result.err};
       },
       0, "axTrust", 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = c.run();
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_GE(outcome.seconds, c.minSeconds);
    EXPECT_LT(outcome.seconds, c.maxSeconds);
    // An empty lastType means the watch wrote no protocol line at all.
    if (c.lastType.empty()) {
      EXPECT_EQ(outcome.lines, std::vector<std::string>{});
      continue;
    }
    if (outcome.lines.empty()) {
      ADD_FAILURE() << "no protocol line; stderr: " << outcome.err;
      continue;
    }
    const Json last = Json::parse(outcome.lines.back());
    EXPECT_EQ(last["type"], c.lastType) << last;
    if (c.lastType == "error") {
      EXPECT_EQ(last["code"], "accessibility_not_trusted");
    }
    if (c.lastType == "axTrust") {
      EXPECT_EQ(last["trusted"], false);
      // The daemon took the socket and never answered: stderr says so.
      EXPECT_NE(outcome.err.find(": no answer within 1000 ms"), std::string::npos) << outcome.err;
    }
    if (c.lastType == "warning") {
      // The warning and nothing else; the watch kept looking after the stall.
      EXPECT_EQ(outcome.lines.size(), 1u);
      // Reads the count from the summary's "N reads · ": the number sits between the space before
      // " reads" and that text; for example "· 12 reads ·" gives 12.
      const auto reads = outcome.err.find(" reads \u00b7 ");
      ASSERT_NE(reads, std::string::npos) << outcome.err;
      const auto count = outcome.err.rfind(' ', reads - 1);
      // At least four reads: three before the warning and one or more after the stall.
      EXPECT_GE(std::stoi(outcome.err.substr(count + 1, reads - count - 1)), 4) << outcome.err;
    }
  }
}

// Waits for the watch's warning and checks the time it came at, then stops the watch.
struct WarnedWatch {
  Json warning;
  double warnedAfterSeconds = 0;
  std::vector<std::string> err;
  int status = -1;
};

// Timing starts before the recorder is launched, so warnedAfterSeconds includes start-up.
WarnedWatch watchUntilWarned(std::vector<std::string> env, const std::string& app) {
  WarnedWatch result;
  const auto started = std::chrono::steady_clock::now();
  Subprocess watch(recorder(std::move(env), {"watch-meeting", "--app", app}));
  const auto lines = watch.waitForLines(1, 15s);
  result.warnedAfterSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!lines.empty()) result.warning = Json::parse(lines[0]);
  // Nothing more within the next look.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(watch.stdoutLines().size(), 1u);
  watch.write("{\"cmd\":\"stop\"}\n");
  result.status = watch.wait(10s);
  result.err = splitLines(watch.stderrText());
  return result;
}

TEST(WatchMeeting, ARunningProgramIsReportedUnsupportedOnceAtTheThirdLook) {
  SharedPrograms::testProgram();
  const WarnedWatch watched = watchUntilWarned({}, "zoom");
  EXPECT_EQ(watched.warning, Json::parse(R"({"v":1,"type":"warning","code":"meeting_ui_unknown",
                "message":"The Zoom meeting window was not recognised: this app is not supported yet.",
                "reason":"not_built","app":"zoom","version":"5.17.1-test"})"));
  // Looks at 0, 3 and 6 s.
  EXPECT_GT(watched.warnedAfterSeconds, 5.5);
  EXPECT_LT(watched.warnedAfterSeconds, 8.5);
  EXPECT_EQ(watched.status, 0);
  ASSERT_EQ(watched.err.size(), 2u);
  EXPECT_EQ(watched.err[0], "watch-meeting: zoom 5.17.1-test not recognised: not_built");
  EXPECT_EQ(watched.err[1].rfind("watch-meeting summary \u00b7 zoom \u00b7 4 reads \u00b7 ", 0), 0u)
      << watched.err[1];
}

TEST(WatchMeeting, TheBrowserIsAMeetProgramThroughItsDesktopFile) {
  const pid_t browser = SharedPrograms::browser();
  const WarnedWatch watched =
      watchUntilWarned({"XDG_DATA_HOME=" + SharedPrograms::browserDataHome().string()}, "meet");
  EXPECT_EQ(watched.warning["reason"], "not_built");
  EXPECT_EQ(watched.warning["app"], "meet");
  // Debian's package of the browser says which version runs.
  ASSERT_TRUE(watched.warning["version"].is_string()) << watched.warning;
  const std::string version = watched.warning["version"];
  EXPECT_EQ(watched.status, 0);
  // For the browser, stderr has one extra line: the web accessibility tree, which the browser
  // keeps on for assistive technologies, stays on for that pid.
  ASSERT_EQ(watched.err.size(), 3u);
  EXPECT_EQ(watched.err[0], "watch-meeting: meet " + version + " not recognised: not_built");
  EXPECT_EQ(watched.err[1], "watch-meeting: the web accessibility tree stays on for pid " +
                                std::to_string(browser) +
                                " (the accessibility bus cannot switch it off)");
  EXPECT_EQ(watched.err[2].rfind("watch-meeting summary \u00b7 meet \u00b7 4 reads \u00b7 ", 0), 0u)
      << watched.err[2];
}

}  // namespace
}  // namespace pellora
