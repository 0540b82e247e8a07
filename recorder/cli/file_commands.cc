/*
 * Runs the convert and disk-protection commands and shapes their results into protocol messages.
 * convertFile converts the input to WAV, then measures the written output; a std::exception from
 * either step becomes RecorderFailure::fileIOFailed carrying that exception's text.
 * readDiskProtection reads through a system disk environment made with a 5-second tool timeout and
 * copies the reading into the message as text.
 */
#include "recorder/cli/file_commands.h"

#include <chrono>
#include <filesystem>
#include <optional>

#include "recorder/capture/audio_import.h"
#include "recorder/capture/disk_protection.h"
#include "recorder/capture/system_services.h"
#include "recorder/cli/recorder_failure.h"

namespace pellora {

namespace {

constexpr std::chrono::seconds kDiskToolTimeout{5};

template <class T>
std::optional<std::string> textOf(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return std::string(disk::rawValue(*value));
}

}  // namespace

ConvertedMessage convertFile(const cmd::Convert& command) {
  try {
    AudioImport::convertToWAV(command.input, command.output);
  } catch (const std::exception& error) {
    throw RecorderFailure::fileIOFailed(error.what());
  }
  ConvertedMessage message;
  std::error_code ignored;
  // The error_code form does not throw: on failure it returns an empty path, and the message falls
  // back to the output path as typed.
  const std::filesystem::path absolute = std::filesystem::absolute(command.output, ignored);
  message.path = absolute.empty() ? command.output.string() : absolute.string();
  try {
    // The length is read back from the file just written, so it describes the actual output.
    message.seconds = AudioImport::secondsOf(command.output);
  } catch (const std::exception& error) {
    throw RecorderFailure::fileIOFailed(error.what());
  }
  return message;
}

DiskProtectionMessage readDiskProtection(const cmd::DiskProtection& command) {
  const auto environment = makeSystemDiskEnvironment(kDiskToolTimeout);
  const disk::DiskProtectionReading reading =
      disk::DiskProtectionReader(*environment).read(command.path.string());
  DiskProtectionMessage message;
  message.reading.state = std::string(disk::rawValue(reading.state));
  message.reading.disk = std::string(disk::rawValue(reading.disk));
  message.reading.name = reading.name;
  message.reading.id = reading.id;
  message.reading.scheme = textOf(reading.scheme);
  message.reading.raw = reading.raw;
  return message;
}

}  // namespace pellora
