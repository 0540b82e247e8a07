// AudioImport in process, on media made by ffmpeg and sox: the error kinds the command line
// reports, damaged input, the decoding module that may be missing, and the move that never
// replaces.
#include "recorder/capture/audio_import.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "recorder/capture/ffmpeg/audio_decoder.h"
#include "tests/support/file_modes.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;

class AudioImportTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_ / name; }

  static void make(std::vector<std::string> argv) {
    const testing::ProcessResult result = testing::runProcess(std::move(argv));
    ASSERT_EQ(result.status, 0) << result.err;
  }
  void makeTone(const std::string& name, double seconds) {
    make({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds), "-c:a",
          "libmp3lame", at(name)});
  }

  size_t entryCount() const {
    // This counts only the folder's direct entries, so a test can show that a conversion left no
    // partial output or temporary folder behind.
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  // temp_ must stay declared before dir_: members are built in order, and dir_ is set from
  // temp_.path().
  pellora::testing::TempDir temp_{"pellora-import-test"};
  const fs::path dir_ = temp_.path();
};

std::string readBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST_F(AudioImportTest, ConvertsAndReadsTheLengthBack) {
  makeTone("tone.mp3", 2);
  // With a umask of 022 a new file would be 0644, so the 0600 checked below must come from
  // convertToWAV itself.
  const testing::ScopedUmask umask(022);
  AudioImport::convertToWAV(at("tone.mp3"), at("tone.wav"));
  EXPECT_DOUBLE_EQ(AudioImport::secondsOf(at("tone.wav")), 2.0);
  EXPECT_EQ(entryCount(), 2u);
  // The converted meeting is as private as a recording.
  EXPECT_EQ(testing::modeOf(at("tone.wav")), 0600);
}

TEST_F(AudioImportTest, DamagedPacketsCostOnlyTheirOwnSamples) {
  makeTone("tone.mp3", 4);
  {
    // Opening with in as well as out keeps the file's length; out alone would truncate it.
    std::fstream file(at("tone.mp3"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(30000);
    // 3000 bytes of 0xFF go over the middle of a 4 s tone, so the result must land strictly
    // between 3 and 4 seconds: the damaged packets are dropped and decoding goes on.
    file << std::string(3000, '\xff');
  }
  AudioImport::convertToWAV(at("tone.mp3"), at("tone.wav"));
  const double seconds = AudioImport::secondsOf(at("tone.wav"));
  EXPECT_GT(seconds, 3.0);
  EXPECT_LT(seconds, 4.0);
}

TEST_F(AudioImportTest, FailuresCarryTheirKind) {
  // This gives a video-only file, and the sox call below gives a WAV trimmed to zero samples. The
  // two inputs fail at different stages.
  make({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
        "testsrc=size=64x48:rate=10", "-t", "1", "-c:v", "mpeg4", at("film.mp4")});
  make({"/usr/bin/sox", "-n", "-r", "8000", "-c", "1", at("empty.wav"), "trim", "0", "0"});

  struct Case {
    const char* input;
    AudioImportError expected;
    const char* description;
  };
  const Case cases[] = {
      {"film.mp4", AudioImportError::noAudioTrack("film.mp4"),
       "film.mp4 has no audio Pellora can read."},
      {"empty.wav", AudioImportError::conversionFailed(AudioImportError::kNoSamples),
       "Converting to WAV failed: the audio track holds no samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      AudioImport::convertToWAV(at(c.input), at("out.wav"));
      ADD_FAILURE() << "converted";
    } catch (const AudioImportError& error) {
      // Each case checks both the error value and the message a user would read.
      EXPECT_EQ(error, c.expected);
      EXPECT_STREQ(error.what(), c.description);
    }
  }

  struct FileCase {
    const char* input;
    const char* output;
    std::errc expected;
  };
  // A missing input and an output path that is already taken come out as std::system_error codes,
  // not as AudioImportError. The second case shows that convertToWAV refuses to write over an
  // existing file, even its own input.
  const FileCase fileCases[] = {{"missing.mp3", "out.wav", std::errc::no_such_file_or_directory},
                                {"film.mp4", "film.mp4", std::errc::file_exists}};
  for (const FileCase& c : fileCases) {
    SCOPED_TRACE(c.input);
    try {
      AudioImport::convertToWAV(at(c.input), at(c.output));
      ADD_FAILURE() << "converted";
    } catch (const std::system_error& failure) {
      EXPECT_EQ(failure.code(), c.expected);
    }
  }
  EXPECT_EQ(entryCount(), 2u);  // the two inputs; no output, no temporary folder
}

TEST_F(AudioImportTest, TheDecodingModuleIsTheFirstCandidateThatExists) {
  makeTone("tone.mp3", 1);
  // The file carries the module's name but holds text, so loading it must fail.
  std::ofstream(at(kFfmpegModuleName)) << "not a shared object";
  // The build places the module beside this test program, as it does beside pellora-recorder.
  const fs::path built = ffmpegModuleCandidates().front();

  struct Case {
    std::vector<fs::path> candidates;
    fs::path named;  // the module the failure names; empty when the conversion succeeds
  };
  // The cases show that the first candidate that exists is the one loaded. When none exists, the
  // failure names the last candidate. A broken module listed before a good one still fails, so
  // later candidates are not tried after a load error.
  const Case cases[] = {
      {{at("none/pellora-ffmpeg.so"), at("nor-here/pellora-ffmpeg.so")},
       at("nor-here/pellora-ffmpeg.so")},
      {{at("none/pellora-ffmpeg.so"), at(kFfmpegModuleName), built}, at(kFfmpegModuleName)},
      {{at("none/pellora-ffmpeg.so"), built}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    try {
      AudioImport::convertToWAV(at("tone.mp3"), at("tone.wav"), c.candidates);
      EXPECT_TRUE(c.named.empty()) << "converted";
      EXPECT_DOUBLE_EQ(AudioImport::secondsOf(at("tone.wav")), 1.0);
      // The output is removed so the next case does not meet file_exists on tone.wav.
      fs::remove(at("tone.wav"));
    } catch (const AudioImportError& error) {
      EXPECT_EQ(error.kind(), AudioImportError::Kind::conversionFailed);
      const std::string start =
          "Converting to WAV failed: couldn't load the FFmpeg decoding module " + c.named.string() +
          ": ";
      EXPECT_TRUE(!c.named.empty() && std::string_view(error.what()).starts_with(start))
          << error.what();
      // The message must go on past the prefix, so the loader's own reason is appended.
      EXPECT_GT(std::string_view(error.what()).size(), start.size()) << "no loader's reason";
    }
    EXPECT_EQ(entryCount(), 2u);  // the input and the fake module; no temporary folder
  }
}

TEST_F(AudioImportTest, MoveNeverReplaces) {
  std::ofstream(at("new.wav")) << "new";
  std::ofstream(at("old.wav")) << "old";
  // The link points nowhere, yet the name still counts as taken, so the check does not follow
  // links.
  fs::create_symlink(at("nowhere"), at("link.wav"));

  for (const char* taken : {"old.wav", "link.wav"}) {
    SCOPED_TRACE(taken);
    try {
      AudioImport::moveWithoutReplacing(at("new.wav"), at(taken));
      ADD_FAILURE() << "replaced";
    } catch (const std::system_error& failure) {
      EXPECT_EQ(failure.code(), std::errc::file_exists);
    }
  }
  EXPECT_EQ(readBytes(at("old.wav")), "old");
  EXPECT_TRUE(fs::is_symlink(at("link.wav")));
  EXPECT_EQ(readBytes(at("new.wav")), "new");

  // With a free destination the move succeeds, and the source name no longer exists.
  AudioImport::moveWithoutReplacing(at("new.wav"), at("free.wav"));
  EXPECT_EQ(readBytes(at("free.wav")), "new");
  EXPECT_FALSE(fs::exists(at("new.wav")));
}

}  // namespace
}  // namespace pellora
