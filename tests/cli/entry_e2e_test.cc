// Runs the built pellora-recorder as the desktop application does and checks what it prints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "recorder/cli/command.h"
#include "tests/support/subprocess.h"

namespace pellora {
namespace {

using testing::ProcessResult;
using testing::runProcess;
using testing::Subprocess;

// Puts the built binary's path in front as argv[0] and runs it to the end. The result's status,
// out, err and out split into lines are what every test below checks.
ProcessResult recorder(std::vector<std::string> args) {
  args.insert(args.begin(), PELLORA_RECORDER_PATH);
  return runProcess(std::move(args));
}

// What the program writes on stderr for people who got the command line wrong or asked.
std::string usageOnStderr() { return usageText() + "\n"; }

// Status 2 marks a refused command line throughout these tests. The JSON error goes to stdout for
// the calling application, and the usage plus a newline goes to stderr.
TEST(Entry, NoArgumentsIsABadArgumentsLine) {
  const ProcessResult result = recorder({});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out,
            "{\"v\":1,\"type\":\"error\",\"code\":\"bad_arguments\",\"message\":\"Bad arguments: "
            "no command.\"}\n");
  EXPECT_EQ(result.err, usageOnStderr());
}

// Every form of asking for help exits with 0 and leaves stdout empty, so a caller reading JSON
// lines gets nothing to parse. This includes help followed by a command word.
TEST(Entry, AskingForHelpPrintsTheUsageOnStderrOnlyAndSucceeds) {
  const std::vector<std::string> cases[] = {{"--help"}, {"-h"}, {"help"}, {"help", "record"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const ProcessResult result = recorder(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, usageOnStderr());
    EXPECT_TRUE(result.err.starts_with("usage: pellora-recorder <command>")) << result.err;
  }
}

// A missing input file gives status 6 and a file_io_failed line. That is not a command-line
// problem, so stderr must not carry the usage.
TEST(Entry, OtherFailuresPrintNoUsage) {
  const ProcessResult result = recorder({"convert", "/nonexistent/in.mp3", "/nonexistent/out.wav"});
  EXPECT_EQ(result.status, 6) << result.out;
  ASSERT_EQ(result.lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(result.lines[0])["code"], "file_io_failed");
  EXPECT_EQ(result.err.find("usage:"), std::string::npos) << result.err;
}

// The line is compared whole, so the version string and protocol number here must change together
// with the program's.
TEST(Entry, VersionPrintsOneLineAndSucceeds) {
  const ProcessResult result = recorder({"version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "{\"v\":1,\"type\":\"version\",\"version\":\"0.4.0-preview.10\",\"protocol\":1,"
            "\"os\":\"linux\"}\n");
}

// The 100 KiB argument must still give a single line. The bytes 0xFF 0xC0 must each come back as
// U+FFFD. The newline, quotes and backslash must survive JSON escaping unchanged.
TEST(Entry, EveryArgumentProblemGivesOneWellFormedLine) {
  const std::string big(100 * 1024, 'x');
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"frobnicate", "--x", "1"}, "Bad arguments: unknown command: frobnicate --x 1."},
      // Asking for help after a command word is an argument of that command.
      {{"record", "--help"}, "Bad arguments: unknown option --help."},
      {{"version", "-h"}, "Bad arguments: unknown command: version -h."},
      {{"bad\xFF\xC0", "line\nfeed", "\"quoted\"", "back\\slash"},
       "Bad arguments: unknown command: bad\xEF\xBF\xBD\xEF\xBF\xBD line\nfeed \"quoted\" "
       "back\\slash."},
      {{"record", "--mic", big}, "Bad arguments: record needs --out <path>."},
      {{big}, "Bad arguments: unknown command: " + big + "."},
      // Compiled in the screens module, before the window system is reached or the folder
      // made (a folder that cannot be made would give another error).
      {{"watch-screen", "--pid", "7", "--out-dir", "/nonexistent/d", "--title-pattern", "("},
       "Bad arguments: --title-pattern ( is not a regular expression."},
      {{"watch-screen", "--pid", "7", "--out-dir", "/nonexistent/d", "--title-pattern", "ok",
        "--exclude-title-pattern", "[a"},
       "Bad arguments: --exclude-title-pattern [a is not a regular expression."},
  };
  for (const auto& c : cases) {
    // Only the first 20 characters go into the trace, which keeps the 100 KiB case readable.
    SCOPED_TRACE(c.args[0].substr(0, 20));
    const ProcessResult result = recorder(c.args);
    EXPECT_EQ(result.status, 2);
    // Exactly one line: an unescaped newline from an argument would split the output in two.
    ASSERT_EQ(result.lines.size(), 1u);
    const auto json = nlohmann::json::parse(result.lines[0]);
    EXPECT_EQ(json["code"], "bad_arguments");
    EXPECT_EQ(json["message"], c.message);
    EXPECT_EQ(result.err, usageOnStderr());
  }
}

// With stdout's reader closed, writing the line fails with a broken pipe. Both a successful
// version and a refused empty command line still exit with their own status and name the failed
// write on stderr.
TEST(Entry, AClosedStdoutKeepsTheExitStatusAndSaysSoOnStderr) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string type;
  } cases[] = {{{"version"}, 0, "version"}, {{}, 2, "error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // argv is built by hand because this Subprocess needs Options that recorder() never passes.
    std::vector<std::string> argv = {PELLORA_RECORDER_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess::Options options;
    options.closeStdoutReader = true;
    Subprocess process(argv, options);
    process.closeStdin();
    EXPECT_EQ(process.wait(), c.status);
    // A refused command line is followed by the usage as always.
    EXPECT_EQ(process.stderrText(), "could not write " + c.type + ": Broken pipe\n" +
                                        (c.status == 2 ? usageOnStderr() : ""));
  }
}

}  // namespace
}  // namespace pellora
