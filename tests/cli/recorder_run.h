#pragma once

// The built pellora-recorder as the end-to-end tests of recording run it, and the WAV files
// it leaves.

#include <sndfile.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/audio_test_env.h"

namespace pellora::testing {

using Json = nlohmann::json;

// What a finished WAV file holds, channel by channel.
struct WavContents {
  int rate = 0;
  int channels = 0;
  int format = 0;
  std::int64_t frames = 0;
  std::vector<float> left;
  std::vector<float> right;

  static std::optional<WavContents> read(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return std::nullopt;
    WavContents contents{info.samplerate, info.channels, info.format, info.frames, {}, {}};
    std::vector<float> interleaved(std::size_t(info.frames) * std::size_t(info.channels));
    sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    for (std::size_t i = 0; i + 1 < interleaved.size(); i += std::size_t(info.channels)) {
      contents.left.push_back(interleaved[i]);
      contents.right.push_back(interleaved[i + 1]);
    }
    return contents;
  }

  // The last `seconds` of a channel, leaving out the final 0.1 s.
  static std::span<const float> tail(const std::vector<float>& channel, double seconds) {
    const std::size_t end = channel.size() > 4800 ? channel.size() - 4800 : 0;
    const std::size_t count = std::min(end, std::size_t(seconds * 48000));
    return std::span(channel).subspan(end - count, count);
  }
};

// One run of the recorder with its protocol lines parsed as they arrive.
class Recorder {
 public:
  explicit Recorder(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), PELLORA_RECORDER_PATH);
    process_ = std::make_unique<Subprocess>(std::move(arguments));
  }
  // Another program taking the same arguments after `first`.
  Recorder(std::vector<std::string> arguments, const std::string& program,
           const std::string& first) {
    arguments.insert(arguments.begin(), {program, first});
    process_ = std::make_unique<Subprocess>(std::move(arguments));
  }

  std::vector<Json> lines() {
    std::vector<Json> parsed;
    for (const std::string& line : process_->stdoutLines()) parsed.push_back(Json::parse(line));
    return parsed;
  }

  std::vector<Json> linesOf(std::string_view type) {
    std::vector<Json> found;
    for (Json& line : lines()) {
      if (line["type"] == type) found.push_back(std::move(line));
    }
    return found;
  }

  // Waits until a line of `type` has come (and `matches` it, if given).
  bool waitFor(std::string_view type, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::function<bool(const Json&)> matches = {}) {
    return pollUntil(
        [&] {
          for (const Json& line : linesOf(type)) {
            if (!matches || matches(line)) return true;
          }
          return false;
        },
        timeout);
  }

  Subprocess& process() { return *process_; }
  int wait() { return process_->wait(std::chrono::seconds(30)); }

 private:
  std::unique_ptr<Subprocess> process_;
};

}  // namespace pellora::testing
