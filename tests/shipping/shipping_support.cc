#include "tests/shipping/shipping_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace pellora::testing {

ProcessResult runTool(std::vector<std::string> argv) {
  std::string command;
  for (const std::string& word : argv) command += word + " ";
  ProcessResult result = runProcess(std::move(argv), {}, std::chrono::seconds(240));
  EXPECT_EQ(result.status, 0) << command << "\nstdout: " << result.out
                              << "\nstderr: " << result.err;
  return result;
}

void makeTone(const std::filesystem::path& mp3) {
  runTool({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
           "sine=frequency=440:duration=1:sample_rate=44100", mp3});
}

std::string builtVersionLine() {
  const ProcessResult result = runTool({PELLORA_RECORDER_PATH, "version"});
  return result.lines.size() == 1 ? result.lines[0] : std::string();
}

void expectConverts(std::vector<std::string> launcher, const std::filesystem::path& mp3,
                    const std::filesystem::path& wav) {
  launcher.insert(launcher.end(), {"convert", mp3, wav});
  const ProcessResult result = runProcess(std::move(launcher));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  ASSERT_EQ(result.lines.size(), 1u) << result.out;
  const nlohmann::json line = nlohmann::json::parse(result.lines[0]);
  EXPECT_EQ(line.value("type", ""), "converted");
  EXPECT_EQ(line.value("path", ""), wav.string());
  EXPECT_NEAR(line.value("seconds", 0.0), 1.0, 0.05);
  EXPECT_TRUE(std::filesystem::is_regular_file(wav));
}

void expectManualPage(const std::filesystem::path& page, const std::filesystem::path& program) {
  // The commands as the program's own usage lists them: after "commands:", separated by commas,
  // up to the line of the command reference.
  const ProcessResult help = runTool({program, "--help"});
  const size_t from = help.err.find("commands:");
  const size_t to = help.err.find("\ncommand reference:");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << help.err;
  std::vector<std::string> commands;
  std::istringstream list(help.err.substr(from + 9, to - from - 9));
  for (std::string item; std::getline(list, item, ',');) {
    const size_t begin = item.find_first_not_of(" \n");
    const size_t end = item.find_last_not_of(" \n");
    if (begin != std::string::npos) commands.push_back(item.substr(begin, end - begin + 1));
  }
  ASSERT_FALSE(commands.empty()) << help.err;

  // How lintian reads a page: groff's warnings on stderr are its "groff-message" tags.
  const ProcessResult lintianView =
      runTool({"/usr/bin/env", "LC_ALL=C.UTF-8", "MANWIDTH=120", "MANROFFSEQ=", "/usr/bin/man",
               "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page});
  EXPECT_EQ(lintianView.err, "");

  // As a person reads it: man runs tbl by default, which lays out the tables.
  const ProcessResult rendered = runTool({"/usr/bin/env", "-u", "MANROFFSEQ", "LC_ALL=C.UTF-8",
                                          "MANWIDTH=120", "/usr/bin/man", "-l", page});
  const std::string& text = rendered.out;
  EXPECT_NE(text.find("pellora-recorder(1)"), std::string::npos) << text.substr(0, 200);
  EXPECT_NE(text.find("NAME\n       pellora-recorder - "), std::string::npos)
      << text.substr(0, 400);
  // Each in a cell of its own in the reference's table of commands.
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const std::regex cell(std::string("\u2502 +").append(command).append(" +\u2502"));
    EXPECT_TRUE(std::regex_search(text, cell));
  }
}

}  // namespace pellora::testing
