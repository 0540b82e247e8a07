#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "recorder/meeting/meeting_app.h"

namespace pellora {

// A file location exactly as typed: relative paths resolve against the working directory
// when used; nothing is checked while parsing.
using FileLocation = std::filesystem::path;

struct RecordOptions {
  FileLocation out;
  std::string mic = "default";
  bool systemAudio = true;
  std::vector<int32_t> excludePIDs;
  double levelsHz = 10;
  double maxHours = 6;
  bool operator==(const RecordOptions&) const = default;
};

struct WatchMicOptions {
  int64_t intervalMs = 2000;
  bool operator==(const WatchMicOptions&) const = default;
};

struct WatchMeetingOptions {
  MeetingApp app = MeetingApp::teams;
  int64_t intervalMs = 3000;
  bool operator==(const WatchMeetingOptions&) const = default;
};

struct WatchScreenOptions {
  std::vector<int32_t> pids;
  std::optional<std::string> app;  // bundle id of the program to follow
  FileLocation outDir;
  std::vector<std::string> titlePatterns;
  std::vector<std::string> excludeTitlePatterns;
  int64_t intervalMs = 2000;
  // --grant (Linux, Wayland sessions): a restore token of the desktop's ScreenCast portal, as
  // pick-and-capture --keep-grant printed it; the granted window is watched besides the rest.
  std::optional<std::string> grant;
  bool operator==(const WatchScreenOptions&) const = default;
};

// One case per command word; the variant's alternatives are in declaration order.
namespace cmd {
struct DiskProtection {
  FileLocation path;
  bool operator==(const DiskProtection&) const = default;
};
struct Convert {
  FileLocation input;
  FileLocation output;
  bool operator==(const Convert&) const = default;
};
struct Record {
  RecordOptions options;
  bool operator==(const Record&) const = default;
};
struct WatchMic {
  WatchMicOptions options;
  bool operator==(const WatchMic&) const = default;
};
struct WatchMeeting {
  WatchMeetingOptions options;
  bool operator==(const WatchMeeting&) const = default;
};
struct AXTrust {
  bool prompt = false;
  bool operator==(const AXTrust&) const = default;
};
struct ScreenAccess {
  bool request = false;
  bool operator==(const ScreenAccess&) const = default;
};
struct WatchScreen {
  WatchScreenOptions options;
  bool operator==(const WatchScreen&) const = default;
};
struct PickAndCapture {
  FileLocation out;
  bool keepGrant = false;  // --keep-grant: the desktop remembers the choice (Wayland)
  bool operator==(const PickAndCapture&) const = default;
};
struct Version {
  bool operator==(const Version&) const = default;
};
struct Devices {
  bool operator==(const Devices&) const = default;
};
struct Permissions {
  bool operator==(const Permissions&) const = default;
};
struct RequestMic {
  bool operator==(const RequestMic&) const = default;
};
struct SelfTestSystemAudio {
  bool operator==(const SelfTestSystemAudio&) const = default;
};
struct Power {
  bool operator==(const Power&) const = default;
};
struct Displays {
  bool operator==(const Displays&) const = default;
};
}  // namespace cmd

using Command = std::variant<cmd::DiskProtection, cmd::Convert, cmd::Record, cmd::WatchMic,
                             cmd::WatchMeeting, cmd::AXTrust, cmd::ScreenAccess, cmd::WatchScreen,
                             cmd::PickAndCapture, cmd::Version, cmd::Devices, cmd::Permissions,
                             cmd::RequestMic, cmd::SelfTestSystemAudio, cmd::Power, cmd::Displays>;

// The command word a command was given with ("self-test" for the system-audio self-test).
std::string_view commandWord(const Command& command);

// A few lines for people, without a final newline: how the program is called, every command
// as the parser takes it (from the parser's own word table) and where the command reference
// lives. The entry point writes it on stderr, never on stdout, which is the protocol's.
std::string usageText();

namespace CommandLineParser {
// Parses the arguments after the program name. Throws RecorderFailure::badArguments with the
// first problem found; nothing is partially applied.
Command parse(const std::vector<std::string>& arguments);

// True when the first argument asks for help ("--help", "-h" or "help"), whatever follows:
// none of them is a command word.
bool asksForHelp(const std::vector<std::string>& arguments);
}  // namespace CommandLineParser

}  // namespace pellora
