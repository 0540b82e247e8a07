// The main job's picture of a recording: a PNG with the microphone (left channel) drawn in the
// top panel and the other programs (right channel) in the bottom one, over the same time axis.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/shipping/shipping_support.h"
#include "tests/support/temp_dir.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;
using testing::runTool;

uint32_t bigEndian32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

struct Rgb {
  int r, g, b;
};

TEST(RecordingPictureTest, DrawsEachChannelInItsOwnPanelOverTime) {
  const testing::TempDir dir("pellora-picture-test");
  // Five seconds: the microphone speaks in the first two, the other programs in the last two.
  const fs::path left = dir.path() / "left.wav", right = dir.path() / "right.wav";
  const fs::path wav = dir.path() / "meeting.wav";
  runTool({"/usr/bin/sox", "-n", "-r", "48000", "-b", "16", "-c", "1", left, "synth", "2", "sine",
           "440", "vol", "0.5", "pad", "0", "3"});
  runTool({"/usr/bin/sox", "-n", "-r", "48000", "-b", "16", "-c", "1", right, "synth", "2", "sine",
           "300", "vol", "0.5", "pad", "3", "0"});
  runTool({"/usr/bin/sox", "-M", left, right, wav});

  const testing::ProcessResult job = runTool(
      {"/bin/bash", std::string(PELLORA_SOURCE_DIR) + "/scripts/main-job", "--picture", wav});
  const fs::path png = dir.path() / "meeting.png";
  EXPECT_EQ(job.out, "picture of the recording: " + png.string() + "\n");

  // A PNG: its signature, then the header chunk with the size.
  std::ifstream file(png, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  ASSERT_GT(bytes.size(), 33u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  const uint32_t width = bigEndian32(bytes, 16), height = bigEndian32(bytes, 20);
  ASSERT_GE(width, 800u);
  ASSERT_GE(height, 400u);

  // Decoded pixels (ffmpeg reads the whole file, so a truncated or corrupt PNG fails here).
  const testing::ProcessResult raw = runTool({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i",
                                              png, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  ASSERT_EQ(raw.out.size(), size_t{width} * height * 3);
  const auto pixel = [&](uint32_t x, uint32_t y) {
    const size_t at = (size_t{y} * width + x) * 3;
    return Rgb{static_cast<unsigned char>(raw.out[at]), static_cast<unsigned char>(raw.out[at + 1]),
               static_cast<unsigned char>(raw.out[at + 2])};
  };
  // Which of the two channel colours (blue for the microphone, orange for the other programs)
  // fills the middle of a panel at a moment, well away from the labels and the time axis.
  const auto inkAt = [&](double seconds, int panel) {
    const uint32_t x = static_cast<uint32_t>(seconds / 5.0 * width);
    // Bands around the middle of each panel: the panels share the height above a thin axis.
    const double band[2][2] = {{0.20, 0.27}, {0.66, 0.74}};
    int blue = 0, orange = 0;
    for (auto y = static_cast<uint32_t>(band[panel][0] * height); y < band[panel][1] * height;
         ++y) {
      const Rgb p = pixel(x, y);
      if (p.b > 180 && p.b > p.r + 60) ++blue;
      if (p.r > 180 && p.r > p.b + 60) ++orange;
    }
    return std::pair{blue, orange};
  };
  struct Moment {
    double seconds;
    int panel;  // 0 top, 1 bottom
    bool blue, orange;
  };
  const Moment moments[] = {
      {1.0, 0, true, false},  {1.0, 1, false, false}, {2.5, 0, false, false},
      {2.5, 1, false, false}, {4.0, 0, false, false}, {4.0, 1, false, true},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(std::to_string(m.seconds) + " s, panel " + std::to_string(m.panel));
    const auto [blue, orange] = inkAt(m.seconds, m.panel);
    EXPECT_EQ(blue > 10, m.blue) << blue;
    EXPECT_EQ(orange > 10, m.orange) << orange;
  }
}

}  // namespace
}  // namespace pellora
