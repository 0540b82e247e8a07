#include "tests/shipping/shipping_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace pellora::testing
