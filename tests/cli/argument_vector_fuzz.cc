// libFuzzer target for the command line. The input is the argument vector after the program
// name, arguments separated by NUL bytes. Every input must either parse or be refused with
// RecorderFailure; anything else escaping (another exception, a crash, a sanitizer report)
// is a finding. A parsed command parses again to the same command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "recorder/cli/command.h"
#include "recorder/cli/recorder_failure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(char(data[i]));
    }
  }
  if (size > 0) arguments.push_back(std::move(current));
  pellora::Command command;
  try {
    command = pellora::CommandLineParser::parse(arguments);
  } catch (const pellora::RecorderFailure&) {
    return 0;
  }
  if (pellora::commandWord(command).empty()) __builtin_trap();
  if (pellora::CommandLineParser::parse(arguments) != command) __builtin_trap();
  return 0;
}
