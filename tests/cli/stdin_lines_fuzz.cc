// libFuzzer target for stdin: the line splitter, the UTF-8 repair, the stop-command test and
// the trigger field of capture requests. The first byte picks the read size the bytes arrive
// in, as a pipe may cut them anywhere. Checks: no line kept over the limit, every byte
// accounted for, and the same lines whatever the read size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/cli/messages.h"
#include "recorder/cli/stop_triggers.h"

namespace {

using pellora::StdinCommand::LineSplitter;

constexpr std::size_t kLimit = 4096;  // small, so that overlong lines are reached

std::vector<LineSplitter::Line> split(std::string_view input, std::size_t readSize) {
  std::vector<LineSplitter::Line> lines;
  LineSplitter splitter(kLimit);
  const LineSplitter::Emit emit = [&](LineSplitter::Line line) { lines.push_back(line); };
  for (std::size_t at = 0; at < input.size(); at += readSize) {
    splitter.feed(input.substr(at, readSize), emit);
  }
  splitter.finish(emit);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t readSize = std::size_t(data[0]) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto lines = split(input, readSize);
  std::uint64_t accounted = 0;
  for (const auto& line : lines) {
    if (line.overlong) {
      if (line.length <= kLimit || line.bytes.size() > pellora::StdinCommand::previewBytes) {
        __builtin_trap();
      }
      if (pellora::StdinCommand::ignoredLineLog(line).empty()) __builtin_trap();
    } else {
      if (line.bytes.size() > kLimit || line.length != line.bytes.size()) __builtin_trap();
      const std::string text = pellora::StdinCommand::decoded(line.bytes);
      pellora::StdinCommand::isStop(text);
      pellora::shotTriggerFromRaw(text);
    }
    accounted += line.length;
  }
  // Each line's bytes plus its end ("\n", or "\r\n" for a kept line ending in CR).
  if (accounted > input.size()) __builtin_trap();
  const auto whole = split(input, input.size() + 1);
  if (whole.size() != lines.size()) __builtin_trap();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (whole[i].bytes != lines[i].bytes || whole[i].length != lines[i].length ||
        whole[i].overlong != lines[i].overlong) {
      __builtin_trap();
    }
  }
  return 0;
}
