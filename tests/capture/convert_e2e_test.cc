// `pellora-recorder convert` run as the desktop application runs it, on media made here by
// ffmpeg and sox.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;
using testing::runProcess;

// Each test gets its own temporary folder. Its inputs are made there by ffmpeg or sox, then the
// recorder binary is run on them as a separate process.
class ConvertTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_ / name; }

  // Runs a media tool with fixed arguments, no shell.
  static void make(std::vector<std::string> argv) {
    // An ASSERT in a void helper returns only from the helper, so the test keeps going after a
    // failed tool.
    const testing::ProcessResult result = runProcess(std::move(argv));
    ASSERT_EQ(result.status, 0) << result.err;
  }
  static void ffmpeg(std::vector<std::string> arguments) {
    // -nostdin stops ffmpeg from reading the test's input, -v error keeps its output to errors,
    // and -y lets it overwrite.
    arguments.insert(arguments.begin(), {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"});
    make(std::move(arguments));
  }

  testing::ProcessResult convert(const std::string& input, const std::string& output) {
    // Both paths are made absolute inside the test folder.
    return runProcess({PELLORA_RECORDER_PATH, "convert", at(input), at(output)});
  }

  // Everything in the folder; the conversion's temporary folder must never remain.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      // Only file names are kept, so the lists compare independently of the folder's location.
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  pellora::testing::TempDir temp_{"pellora-convert-test"};
  // dir_ is declared after temp_, so temp_ is already constructed when its path is copied here.
  const fs::path dir_ = temp_.path();
};

struct WavContents {
  int format = 0;
  int sampleRate = 0;
  int channels = 0;
  sf_count_t frames = 0;
  int peak = 0;  // largest absolute sample
};

// On an unreadable file this records a failure and returns all zeros, so the caller's checks fail
// instead of crashing.
WavContents readWav(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
    return {};
  }
  WavContents contents{info.format, info.samplerate, info.channels, info.frames, 0};
  // Room for 4096 frames of every channel.
  std::vector<short> buffer(4096 * static_cast<size_t>(info.channels));
  sf_count_t got = 0;
  while ((got = sf_readf_short(file, buffer.data(), 4096)) > 0) {
    // got counts frames, so a frame holds got * channels samples.
    for (sf_count_t i = 0; i < got * info.channels; ++i) {
      contents.peak = std::max(contents.peak, std::abs(static_cast<int>(buffer[i])));
    }
  }
  sf_close(file);
  return contents;
}

std::string readBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Every input must come out as 16-bit PCM WAV at its own rate. Six-channel audio is reduced to
// two, mono stays mono, and the video's first audio track is the one converted.
TEST_F(ConvertTest, WritesSixteenBitWavAtTheTrackRateWithAtMostTwoChannels) {
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3", "-ac", "2",
          "-c:a", "libmp3lame", "-b:a", "128k", at("stereo.mp3")});
  make({"/usr/bin/sox", "-n", "-r", "48000", "-c", "6", at("surround.flac"), "synth", "2", "sine",
        "440"});
  make({"/usr/bin/sox", "-n", "-r", "22050", "-c", "1", at("mono.aiff"), "synth", "1.5", "sine",
        "300"});
  // A video whose first audio track is 32 kHz mono, followed by a 16 kHz stereo one.
  ffmpeg({"-f",
          "lavfi",
          "-i",
          "testsrc=size=64x48:rate=10",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=500:sample_rate=32000:duration=2",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=700:sample_rate=16000:duration=2",
          "-map",
          "0:v",
          "-map",
          "1:a",
          "-map",
          "2:a",
          "-t",
          "2",
          "-c:v",
          "mpeg4",
          "-c:a",
          "aac",
          "-ac:a:0",
          "1",
          "-ac:a:1",
          "2",
          at("meeting.mp4")});

  struct Case {
    const char* input;
    int sampleRate;
    int channels;
    sf_count_t frames;
    sf_count_t tolerance;  // AAC in MP4 keeps up to one codec frame of padding
  };
  // The expected frames are rate times duration: 44100 * 3 = 132300, 48000 * 2 = 96000, 22050 *
  // 1.5 = 33075, 32000 * 2 = 64000.
  const Case cases[] = {
      {"stereo.mp3", 44100, 2, 132300, 1},
      {"surround.flac", 48000, 2, 96000, 1},
      {"mono.aiff", 22050, 1, 33075, 1},
      {"meeting.mp4", 32000, 1, 64000, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string output = std::string(c.input) + ".wav";
    const testing::ProcessResult result = convert(c.input, output);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // The conversion must print exactly one JSON line.
    ASSERT_EQ(result.lines.size(), 1u);
    const nlohmann::json line = nlohmann::json::parse(result.lines[0]);
    EXPECT_EQ(line["v"], 1);
    EXPECT_EQ(line["type"], "converted");
    EXPECT_EQ(line["path"], at(output).string());

    const WavContents wav = readWav(at(output));
    EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(wav.sampleRate, c.sampleRate);
    EXPECT_EQ(wav.channels, c.channels);
    EXPECT_LE(std::abs(wav.frames - c.frames), c.tolerance) << wav.frames;
    // A peak above 1000 out of 32767 shows the tone was carried through, not replaced by
    // near-silence.
    EXPECT_GT(wav.peak, 1000) << "the tone did not survive";
    // For the MP3 the duration is 132300 / 44100 = 3 seconds.
    EXPECT_DOUBLE_EQ(line["seconds"].get<double>(),
                     static_cast<double>(wav.frames) / wav.sampleRate);
  }
  // Only inputs and outputs remain; no temporary folder is left.
  EXPECT_EQ(entries(), (std::vector<std::string>{"meeting.mp4", "meeting.mp4.wav", "mono.aiff",
                                                 "mono.aiff.wav", "stereo.mp3", "stereo.mp3.wav",
                                                 "surround.flac", "surround.flac.wav"}));
}

// Every failure exits with status 6 and one error line coded file_io_failed, and creates no
// output.
TEST_F(ConvertTest, FailuresReportFileIoAndLeaveNothingBehind) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-an", "-c:v", "mpeg4",
          at("silent-film.mp4")});
  // A file with an audio extension holding only text.
  std::ofstream(at("notes.m4a")) << "These are my meeting notes, not audio.\n";
  // Fails only after the temporary folder exists.
  make({"/usr/bin/sox", "-n", "-r", "8000", "-c", "1", at("empty.wav"), "trim", "0", "0"});
  const std::string prefix = "Couldn't write the recording: ";

  struct Case {
    const char* input;
    std::string message;
  };
  const Case cases[] = {
      {"silent-film.mp4", prefix + "silent-film.mp4 has no audio Pellora can read.."},
      {"notes.m4a", prefix + "notes.m4a has no audio Pellora can read.."},
      {"missing.mp3", prefix + "Couldn't open missing.mp3: No such file or directory."},
      {"empty.wav", prefix + "Converting to WAV failed: the audio track holds no samples."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const testing::ProcessResult result = convert(c.input, "out.wav");
    EXPECT_EQ(result.status, 6);
    ASSERT_EQ(result.lines.size(), 1u) << result.out;
    const nlohmann::json line = nlohmann::json::parse(result.lines[0]);
    EXPECT_EQ(line["type"], "error");
    EXPECT_EQ(line["code"], "file_io_failed");
    EXPECT_EQ(line["message"], c.message);
  }
  // No out.wav and no temporary folder remain after any failure.
  EXPECT_EQ(entries(), (std::vector<std::string>{"empty.wav", "notes.m4a", "silent-film.mp4"}));
}

TEST_F(ConvertTest, NeverReplacesAnExistingFile) {
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-c:a",
          "libmp3lame", at("tone.mp3")});
  const std::string precious = "an earlier recording\n";
  std::ofstream(at("taken.wav")) << precious;
  // A link to a file that does not exist; the conversion must not write through it.
  fs::create_symlink(at("nowhere.wav"), at("dangling.wav"));

  for (const char* output : {"taken.wav", "dangling.wav"}) {
    SCOPED_TRACE(output);
    const testing::ProcessResult result = convert("tone.mp3", output);
    EXPECT_EQ(result.status, 6);
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(result.lines[0])["code"], "file_io_failed");
  }
  EXPECT_EQ(readBytes(at("taken.wav")), precious);
  // The link is still a link, and entries shows that nowhere.wav was never created.
  EXPECT_TRUE(fs::is_symlink(at("dangling.wav")));
  EXPECT_EQ(entries(), (std::vector<std::string>{"dangling.wav", "taken.wav", "tone.mp3"}));
}

TEST_F(ConvertTest, MissingOutputFolderFailsCleanly) {
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-c:a",
          "libmp3lame", at("tone.mp3")});
  // The output folder does not exist, so the conversion fails before writing anything.
  const testing::ProcessResult result = convert("tone.mp3", "no-such-folder/out.wav");
  EXPECT_EQ(result.status, 6);
  ASSERT_EQ(result.lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(result.lines[0])["code"], "file_io_failed");
  EXPECT_EQ(entries(), (std::vector<std::string>{"tone.mp3"}));
}

// What the dynamic loader maps for one run, as it reports it under LD_DEBUG=files: the
// libraries the program needs at start and every module loaded later.
std::string loadedFilesOf(std::vector<std::string> argv) {
  // LD_DEBUG=files makes the glibc loader report each file it loads on stderr.
  testing::Subprocess process(std::move(argv), {.extraEnv = {"LD_DEBUG=files"}});
  // EXPECT rather than ASSERT, so the loader text is still returned for the caller's checks.
  EXPECT_EQ(process.wait(), 0) << process.stdoutText();
  return process.stderrText();
}

// The version command must load none of the conversion libraries, and convert must load each of
// them.
TEST_F(ConvertTest, OnlyConvertLoadsFfmpeg) {
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-c:a",
          "libmp3lame", at("tone.mp3")});
  const std::string version = loadedFilesOf({PELLORA_RECORDER_PATH, "version"});
  const std::string conversion =
      loadedFilesOf({PELLORA_RECORDER_PATH, "convert", at("tone.mp3"), at("tone.wav")});
  for (const char* library :
       {"pellora-ffmpeg.so", "libavformat.so", "libavcodec.so", "libswresample.so"}) {
    SCOPED_TRACE(library);
    EXPECT_EQ(version.find(library), std::string::npos);
    EXPECT_NE(conversion.find(library), std::string::npos);
  }
}

}  // namespace
}  // namespace pellora
