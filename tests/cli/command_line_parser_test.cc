/*
 * Checks CommandLineParser against literal argument lists. parse either throws a badArguments
 * RecorderFailure whose detail names the first problem, or returns a Command that is compared
 * whole with an expected value. commandWord, usageText and asksForHelp are checked against the
 * same commands. The usage test also ties its table to the Command variant, so an alternative with
 * no case here fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "recorder/cli/command.h"
#include "recorder/cli/recorder_failure.h"

namespace pellora {
namespace {

using Args = std::vector<std::string>;

// Returns the detail of the thrown failure and also checks its kind. A parse that succeeds returns
// "<parsed>", which no expected detail equals, so that case fails visibly.
std::string detailOf(const Args& args) {
  try {
    CommandLineParser::parse(args);
  } catch (const RecorderFailure& failure) {
    EXPECT_EQ(failure.kind(), RecorderFailure::Kind::badArguments);
    return failure.detail();
  }
  return "<parsed>";
}

// The cases show several rules. A value starting with "--" counts as missing ("--out --mic x"),
// and values are not trimmed, so " 5" is not a number. Numeric words out of range, such as nan and
// inf, get the range message. A pid as large as 4294967296 is reported as not a number rather than
// out of range, while the -1 before it is accepted.
TEST(CommandLineParser, RejectsWithTheFirstProblemsDetail) {
  const struct {
    Args args;
    // The exact detail text. pick-and-capture with a malformed option list reports "unknown
    // command:" followed by the whole list, where record names the bad option instead.
    std::string detail;
  } cases[] = {
      {{}, "no command"},
      {{"frobnicate", "--x", "1"}, "unknown command: frobnicate --x 1"},
      {{"version", "now"}, "unknown command: version now"},
      {{"Version"}, "unknown command: Version"},
      {{"self-test", "mic"}, "unknown command: self-test mic"},
      {{"convert", "a.mp3"}, "unknown command: convert a.mp3"},
      {{"ax-trust", "--request"}, "unknown command: ax-trust --request"},
      {{"screen-access", "--prompt"}, "unknown command: screen-access --prompt"},
      {{"disk-protection", "/"}, "unknown command: disk-protection /"},
      {{"record", "--out", "a.wav", "--bogus"}, "unknown option --bogus"},
      {{"record", "--out", "--mic", "x"}, "--out needs a value"},
      {{"record", "--out"}, "--out needs a value"},
      {{"record", "--mic", "x"}, "record needs --out <path>"},
      {{"record", "--out", "a.wav", "--levels-hz", "0.5"}, "--levels-hz must be 1 to 60"},
      {{"record", "--out", "a.wav", "--levels-hz", "60.5"}, "--levels-hz must be 1 to 60"},
      {{"record", "--out", "a.wav", "--levels-hz", "nan"}, "--levels-hz must be 1 to 60"},
      {{"record", "--out", "a.wav", "--levels-hz", " 5"}, "--levels-hz  5 is not a number"},
      {{"record", "--out", "a.wav", "--levels-hz", "5x"}, "--levels-hz 5x is not a number"},
      {{"record", "--out", "a.wav", "--levels-hz", ""}, "--levels-hz  is not a number"},
      {{"record", "--out", "a.wav", "--max-hours", "0"},
       "--max-hours must be above 0 and at most 6"},
      {{"record", "--out", "a.wav", "--max-hours", "6.0001"},
       "--max-hours must be above 0 and at most 6"},
      {{"record", "--out", "a.wav", "--max-hours", "inf"},
       "--max-hours must be above 0 and at most 6"},
      {{"record", "--out", "a.wav", "--exclude-pid", "-1", "--exclude-pid", "4294967296"},
       "--exclude-pid 4294967296 is not a number"},
      {{"record", "--out", "a.wav", "--exclude-pid", "1 "}, "--exclude-pid 1  is not a number"},
      {{"record", "--out", "a.wav", "--exclude-pid", "0x10"}, "--exclude-pid 0x10 is not a number"},
      {{"watch-mic", "--interval-ms", "249"}, "--interval-ms must be 250 to 10000"},
      {{"watch-mic", "--interval-ms", "10001"}, "--interval-ms must be 250 to 10000"},
      {{"watch-mic", "--interval-ms", "2s"}, "--interval-ms 2s is not a number"},
      {{"watch-mic", "--interval-ms", "99999999999999999999"},
       "--interval-ms 99999999999999999999 is not a number"},
      {{"watch-mic", "--app", "zoom"}, "unknown option --app"},
      {{"watch-meeting", "--app", "Teams"}, "--app must be teams, zoom or meet, not Teams"},
      {{"watch-meeting"}, "watch-meeting needs --app teams|zoom|meet"},
      {{"watch-meeting", "--app", "zoom", "--interval-ms", "100"},
       "--interval-ms must be 250 to 10000"},
      {{"watch-screen", "--pid", "0", "--out-dir", "d"}, "--pid must be a process id, not 0"},
      {{"watch-screen", "--pid", "-3", "--out-dir", "d"}, "--pid must be a process id, not -3"},
      {{"watch-screen", "--out-dir", "d"}, "watch-screen needs --pid <pid> and --out-dir <folder>"},
      {{"watch-screen", "--pid", "7"}, "watch-screen needs --pid <pid> and --out-dir <folder>"},
      // Whole-list requirements come before the pattern checks (made by the screens family).
      {{"watch-screen", "--title-pattern", "(", "--out-dir", "d"},
       "watch-screen needs --pid <pid> and --out-dir <folder>"},
      {{"watch-screen", "--pid", "7", "--out-dir", "d", "--grant"}, "--grant needs a value"},
      {{"watch-screen", "--pid", "7", "--grant", "--out-dir", "d"}, "--grant needs a value"},
      {{"watch-screen", "--pid", "7", "--out-dir", "d", "--grant", ""},
       "--grant needs a restore token"},
      {{"watch-screen", "--grant", "3f6c", "--out-dir", "d"},
       "watch-screen needs --pid <pid> and --out-dir <folder>"},
      {{"pick-and-capture"}, "pick-and-capture needs --out <file>"},
      {{"pick-and-capture", "--out"}, "unknown command: pick-and-capture --out"},
      {{"pick-and-capture", "--out", "--x"}, "unknown command: pick-and-capture --out --x"},
      {{"pick-and-capture", "--owner-window", "12"}, "pick-and-capture needs --out <file>"},
      {{"pick-and-capture", "--out", "--keep-grant"},
       "unknown command: pick-and-capture --out --keep-grant"},
      {{"pick-and-capture", "--keep-grant"}, "pick-and-capture needs --out <file>"},
      {{"pick-and-capture", "--size", "1", "--out", "a.jpg"},
       "unknown command: pick-and-capture --size 1 --out a.jpg"},
  };
  // Brackets around each argument keep empty and space-padded arguments visible in the trace, for
  // example [--levels-hz][] for an empty value.
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    EXPECT_EQ(detailOf(c.args), c.detail);
  }
}

TEST(CommandLineParser, BuildsCommandsWithDefaultsAndLastValueWins) {
  // Only --out is set, so every other field keeps its default, and parse must produce those same
  // defaults when the options are absent.
  RecordOptions recordDefaults;
  recordDefaults.out = "/tmp/a.wav";

  RecordOptions recordFull;
  recordFull.out = "b.wav";
  recordFull.mic = "usb-mic";
  // --no-system-audio comes after --system-audio in the arguments below, so the later flag
  // decides.
  recordFull.systemAudio = false;
  // --exclude-pid collects values in order and keeps duplicates: "-1", "+42" and "42" give {-1,
  // 42, 42}. --out and --mic keep only their last values.
  recordFull.excludePIDs = {-1, 42, 42};
  // Given below as "0x3c", so --levels-hz accepts a hex form, whereas --exclude-pid refuses
  // "0x10".
  recordFull.levelsHz = 60;
  // 6 is the top value --max-hours accepts; 6.0001 is refused in the rejection table.
  recordFull.maxHours = 6;

  WatchScreenOptions screen;
  // Repeated --pid values collect in order, and "+7" parses as 7.
  screen.pids = {7, 9};
  screen.app = "org.example.App";
  screen.outDir = "shots/";
  screen.titlePatterns = {"Meeting", "^Call"};
  screen.excludeTitlePatterns = {"Settings"};
  // 250 is the lowest --interval-ms accepted; 249 is refused in the rejection table.
  screen.intervalMs = 250;
  WatchScreenOptions granted;
  granted.pids = {7};
  granted.outDir = "d";
  // Of the two --grant values, only the last one, "b2", is kept.
  granted.grant = "b2";

  const struct {
    Args args;
    // Compared whole, so any field that parse sets differently fails the case. The table also
    // fixes the watch-mic and watch-meeting interval defaults at 2000 and 3000 ms. disk-protection
    // takes "--odd" as its path, although record treats a "--" value as missing.
    Command expected;
  } cases[] = {
      {{"version"}, cmd::Version{}},
      {{"devices"}, cmd::Devices{}},
      {{"permissions"}, cmd::Permissions{}},
      {{"request-mic"}, cmd::RequestMic{}},
      {{"power"}, cmd::Power{}},
      {{"displays"}, cmd::Displays{}},
      {{"ax-trust"}, cmd::AXTrust{false}},
      {{"ax-trust", "--prompt"}, cmd::AXTrust{true}},
      {{"screen-access"}, cmd::ScreenAccess{false}},
      {{"screen-access", "--request"}, cmd::ScreenAccess{true}},
      {{"self-test", "system-audio"}, cmd::SelfTestSystemAudio{}},
      {{"disk-protection", "--path", "--odd"}, cmd::DiskProtection{"--odd"}},
      {{"convert", "in.mp3", "out dir/out.wav"}, cmd::Convert{"in.mp3", "out dir/out.wav"}},
      {{"record", "--out", "/tmp/a.wav"}, cmd::Record{recordDefaults}},
      {{"record",
        "--out",
        "a.wav",
        "--system-audio",
        "--no-system-audio",
        "--mic",
        "x",
        "--exclude-pid",
        "-1",
        "--exclude-pid",
        "+42",
        "--exclude-pid",
        "42",
        "--levels-hz",
        "0x3c",
        "--max-hours",
        "6",
        "--out",
        "b.wav",
        "--mic",
        "usb-mic"},
       cmd::Record{recordFull}},
      {{"watch-mic"}, cmd::WatchMic{{2000}}},
      {{"watch-mic", "--interval-ms", "250", "--interval-ms", "10000"}, cmd::WatchMic{{10000}}},
      {{"watch-meeting", "--app", "meet"}, cmd::WatchMeeting{{MeetingApp::meet, 3000}}},
      {{"watch-meeting", "--interval-ms", "+500", "--app", "zoom"},
       cmd::WatchMeeting{{MeetingApp::zoom, 500}}},
      {{"watch-screen", "--pid", "+7", "--app", "org.example.App", "--out-dir", "shots/",
        "--title-pattern", "Meeting", "--exclude-title-pattern", "Settings", "--title-pattern",
        "^Call", "--pid", "9", "--interval-ms", "250"},
       cmd::WatchScreen{screen}},
      {{"watch-screen", "--grant", "a1", "--pid", "7", "--out-dir", "d", "--grant", "b2"},
       cmd::WatchScreen{granted}},
      {{"pick-and-capture", "--owner-window", "12", "--out", "shot.jpg"},
       cmd::PickAndCapture{"shot.jpg"}},
      {{"pick-and-capture", "--out", "a.jpg", "--out", "b.jpg"}, cmd::PickAndCapture{"b.jpg"}},
      {{"pick-and-capture", "--keep-grant", "--out", "a.jpg"}, cmd::PickAndCapture{"a.jpg", true}},
      {{"pick-and-capture", "--out", "a.jpg", "--owner-window", "3", "--keep-grant"},
       cmd::PickAndCapture{"a.jpg", true}},
  };
  for (const auto& c : cases) {
    // Traced by command word only, since several cases share the same word.
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(CommandLineParser::parse(c.args), c.expected);
  }
}

// A single dash does not make a value look like an option: "-5" is taken as the output path, and
// the spaces around the microphone name are kept.
TEST(CommandLineParser, ValuesMayBeginWithASingleDashAndAreNotTrimmed) {
  const Command parsed = CommandLineParser::parse({"record", "--out", "-5", "--mic", " spaced "});
  const auto& options = std::get<cmd::Record>(parsed).options;
  EXPECT_EQ(options.out, FileLocation("-5"));
  EXPECT_EQ(options.mic, " spaced ");
}

// For a multi-word command such as self-test system-audio, the word is only the first argument.
TEST(CommandLineParser, CommandWordNamesEveryCase) {
  EXPECT_EQ(commandWord(CommandLineParser::parse({"self-test", "system-audio"})), "self-test");
  EXPECT_EQ(commandWord(CommandLineParser::parse({"request-mic"})), "request-mic");
  EXPECT_EQ(commandWord(CommandLineParser::parse({"pick-and-capture", "--out", "a"})),
            "pick-and-capture");
}

TEST(CommandLineParser, UsageListsEveryCommandAsTheParserTakesIt) {
  // One command line per command, written out here rather than taken from the parser's table,
  // and the form the usage must list it as.
  const struct {
    Args args;
    std::string form;
  } cases[] = {
      {{"disk-protection", "--path", "/"}, "disk-protection"},
      {{"convert", "a.mp3", "a.wav"}, "convert"},
      {{"record", "--out", "a.wav"}, "record"},
      {{"watch-mic"}, "watch-mic"},
      {{"watch-meeting", "--app", "zoom"}, "watch-meeting"},
      {{"ax-trust"}, "ax-trust"},
      {{"screen-access"}, "screen-access"},
      {{"watch-screen", "--pid", "7", "--out-dir", "d"}, "watch-screen"},
      {{"pick-and-capture", "--out", "a.jpg"}, "pick-and-capture"},
      {{"version"}, "version"},
      {{"devices"}, "devices"},
      {{"permissions"}, "permissions"},
      {{"request-mic"}, "request-mic"},
      {{"self-test", "system-audio"}, "self-test system-audio"},
      {{"power"}, "power"},
      {{"displays"}, "displays"},
  };
  const std::string usage = usageText();
  // Every item of the list follows a space and ends with a comma, or with the list's line.
  std::string items = usage.substr(usage.find("commands:"));
  items = items.substr(0, items.find("\ncommand reference:")) + ",";
  // One flag per Command alternative, indexed by variant index and set as each case parses.
  std::vector<bool> listed(std::variant_size_v<Command>);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const Command command = CommandLineParser::parse(c.args);
    listed[command.index()] = true;
    EXPECT_EQ(commandWord(command), c.args[0]);
    // The leading space and trailing comma match whole items, so "watch-mic" cannot be found
    // inside "watch-meeting".
    EXPECT_NE(items.find(" " + c.form + ","), std::string::npos) << usage;
  }
  // Any Command alternative that no case parses to stays false here and fails the test.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), false), 0) << "a command has no case here";
  // The number of commas in the cut list must equal the number of cases, so an extra or duplicate
  // item in the usage fails. This also requires the list to hold no other commas.
  EXPECT_EQ(std::count(items.begin(), items.end(), ','), long(std::size(cases))) << usage;

  EXPECT_TRUE(usage.starts_with("usage: pellora-recorder <command> [options]\n")) << usage;
  EXPECT_NE(usage.find("docs/commands.md"), std::string::npos);
  EXPECT_NE(usage.find("man pellora-recorder"), std::string::npos);
  std::istringstream lines(usage);
  // Checked line by line, so each overlong line fails separately and is printed.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << line;
}

TEST(CommandLineParser, OnlyAHelpWordFirstAsksForHelp) {
  const struct {
    Args args;
    bool help;
  } cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"help"}, true},
      {{"help", "record"}, true},
      {{"--help", "x"}, true},
      {{}, false},
      {{"record", "--help"}, false},
      {{"--HELP"}, false},
      {{"-help"}, false},
      {{"--help=all"}, false},
      {{""}, false},
      {{"version"}, false},
  };
  // Only an exact --help, -h or help as the first argument asks for help. A help word later in the
  // list, a case or dash variant, "--help=all", an empty argument, or no arguments at all does
  // not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(CommandLineParser::asksForHelp(c.args), c.help);
  }
}

}  // namespace
}  // namespace pellora
