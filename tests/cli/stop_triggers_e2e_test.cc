// Drives the stop triggers through real pipes and signals with the stand-in session.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "tests/support/subprocess.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using testing::Subprocess;

// Wraps one driver child process for one case. The constructor returns once the first output line,
// the ready line, has appeared or ten seconds have passed.
struct Driver {
  explicit Driver(std::vector<std::string> args) : process(argv(std::move(args))) {
    // Signals are observed only once the driver says it is ready.
    auto lines = process.waitForLines(1, 10s);
    // An empty result means nothing was printed within ten seconds. The expectation fails, but the
    // case goes on with the process as it is.
    EXPECT_FALSE(lines.empty());
  }

  // The driver binary's path, from the STOP_TRIGGER_DRIVER_PATH build definition, becomes argv[0]
  // ahead of the case's own arguments.
  static std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), STOP_TRIGGER_DRIVER_PATH);
    return args;
  }

  // Every line after the ready line, as "stop:<reason>" or "command:<line>".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // The ready line is parsed too and then dropped, because its type matches neither branch. A
    // line that isn't JSON makes parse throw, which fails the test.
    for (const auto& line : process.stdoutLines()) {
      const auto json = nlohmann::json::parse(line);
      if (json["type"] == "driverStop") out.push_back("stop:" + json["reason"].get<std::string>());
      if (json["type"] == "driverCommand") {
        out.push_back("command:" + json["line"].get<std::string>());
      }
    }
    return out;
  }

  Subprocess process;
};

using Events = std::vector<std::string>;

TEST(StopTriggers, StdinLinesEndOrFeedTheSession) {
  // In the two oversized cases the line is the 17-byte prefix plus 3 << 20 = 3145728 letters, so
  // 3145745 bytes. Only its first 80 bytes (the prefix and 63 letters) are kept before the "...".
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    bool closeInput;
    Events events;
    std::string stderrText;
  } cases[] = {
      {"stop with blanks and extra members",
       {},
       " \t{\"cmd\":\"stop\",\"x\":1} \n",
       false,
       {"stop:requested"},
       ""},
      {"stop with CRLF", {}, "{\"cmd\":\"stop\"}\r\n", false, {"stop:requested"}, ""},
      {"end of input", {}, "", true, {"stop:stdin_closed"}, ""},
      {"last line without terminator", {}, "{\"cmd\":\"stop\"}", true, {"stop:requested"}, ""},
      {"other lines are ignored without a command callback",
       {},
       "{\"cmd\":\"Stop\"}\nstop\n{\"cmd\":\"stop\"}\n",
       false,
       {"stop:requested"},
       "ignored stdin line: {\"cmd\":\"Stop\"}\nignored stdin line: stop\n"},
      {"invalid UTF-8 is replaced in the log",
       {},
       "\xFFx\n",
       true,
       {"stop:stdin_closed"},
       "ignored stdin line: \xEF\xBF\xBDx\n"},
      {"lines after the stop are never read, and no end-of-input follows",
       {"--stops", "2", "--max-ms", "1500"},
       "{\"cmd\":\"stop\"}\nafter\n",
       true,
       {"stop:requested"},
       ""},
      {"command lines reach the session untrimmed and in order",
       {"--command"},
       "  {\"cmd\":\"capture\"}  \n{\"cmd\":\"Stop\"}\n{\"cmd\":\"stop\"}\n",
       false,
       {"command:  {\"cmd\":\"capture\"}  ", "command:{\"cmd\":\"Stop\"}", "stop:requested"},
       ""},
      {"a line over 1 MiB is logged cut; the next line still counts",
       {},
       "{\"cmd\":\"capture\"," + std::string(3 << 20, 'a') + "\n{\"cmd\":\"stop\"}\n",
       false,
       {"stop:requested"},
       "ignored stdin line: {\"cmd\":\"capture\"," + std::string(63, 'a') + "... (" +
           std::to_string((3 << 20) + 17) + " bytes, over 1048576, cut)\n"},
      {"a line over 1 MiB reaches the command callback cut, as no JSON; the next line counts",
       {"--command"},
       "{\"cmd\":\"capture\"," + std::string(3 << 20, 'a') + "\n{\"cmd\":\"stop\"}\n",
       false,
       {"command:{\"cmd\":\"capture\"," + std::string(63, 'a') + "...", "stop:requested"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a fresh driver. The whole input is written at once, before stdin is closed
    // or left open.
    Driver driver(c.args);
    driver.process.write(c.input);
    if (c.closeInput) driver.process.closeStdin();
    // Status 0 comes both from reaching the stop count and from the --max-ms timer. The events,
    // not the status, show which ended the run; in the "lines after the stop" case only the 1500
    // ms limit can end it.
    EXPECT_EQ(driver.process.wait(), 0);
    EXPECT_EQ(driver.events(), c.events);
    EXPECT_EQ(driver.process.stderrText(), c.stderrText);
  }
}

// Before each next signal the test waits for the previous stop line (ready plus one, then ready
// plus two). This keeps the three deliveries apart so each is counted; the third, SIGINT, counts
// like SIGTERM.
TEST(StopTriggers, EverySignalDeliveryCallsStop) {
  Driver driver({"--stops", "3"});
  driver.process.signal(SIGTERM);
  driver.process.waitForLines(2, 10s);
  driver.process.signal(SIGTERM);
  driver.process.waitForLines(3, 10s);
  driver.process.signal(SIGINT);
  EXPECT_EQ(driver.process.wait(), 0);
  EXPECT_EQ(driver.events(), (Events{"stop:signal", "stop:signal", "stop:signal"}));
}

// With two stops wanted, the driver exits with status 0 and these two events only if the signal
// and the later end of input are each reported.
TEST(StopTriggers, SignalAndEndOfInputAreBothDelivered) {
  Driver driver({"--stops", "2"});
  driver.process.signal(SIGTERM);
  driver.process.waitForLines(2, 10s);
  driver.process.closeStdin();
  EXPECT_EQ(driver.process.wait(), 0);
  EXPECT_EQ(driver.events(), (Events{"stop:signal", "stop:stdin_closed"}));
}

}  // namespace
}  // namespace pellora
