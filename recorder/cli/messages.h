#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/cli/output.h"
#include "recorder/meeting/meeting_app.h"

// The bodies of the protocol lines that are not specific to the record session. Each record is
// a plain value; `encode` writes its members in catalogue order. Optional members are either
// written as null or left out, as each record says.
namespace pellora {

struct AXTrustMessage {
  static constexpr std::string_view type = "axTrust";
  bool trusted = false;
  void encode(Json& j) const;
  bool operator==(const AXTrustMessage&) const = default;
};

struct ConvertedMessage {
  static constexpr std::string_view type = "converted";
  std::string path;
  double seconds = 0;
  void encode(Json& j) const;
  bool operator==(const ConvertedMessage&) const = default;
};

struct DevicesMessage {
  static constexpr std::string_view type = "devices";
  struct Input {
    std::string uid;
    std::string name;
    int64_t channels = 0;
    bool isDefault = false;
    bool operator==(const Input&) const = default;
  };
  std::vector<Input> inputs;
  std::optional<std::string> defaultInput;  // null when absent
  void encode(Json& j) const;
  bool operator==(const DevicesMessage&) const = default;
};

// One disk-protection answer; every optional member is written as null when absent.
struct DiskProtectionReading {
  std::string state;  // "on", "off", "pending", "unknown"
  std::string disk;   // "system", "other", "network"
  std::optional<std::string> name;
  std::optional<std::string> id;
  std::optional<std::string> scheme;
  std::optional<std::string> raw;
  bool operator==(const DiskProtectionReading&) const = default;
};

struct DiskProtectionMessage {
  static constexpr std::string_view type = "diskProtection";
  DiskProtectionReading reading;
  void encode(Json& j) const;
  bool operator==(const DiskProtectionMessage&) const = default;
};

struct DisplaysMessage {
  static constexpr std::string_view type = "displays";
  struct Display {
    uint32_t id = 0;
    bool hasNotch = false;
    double safeTop = 0;
    bool operator==(const Display&) const = default;
  };
  std::vector<Display> displays;
  void encode(Json& j) const;
  bool operator==(const DisplaysMessage&) const = default;
};

struct ErrorMessage {
  static constexpr std::string_view type = "error";
  std::string code;
  std::string message;
  void encode(Json& j) const;
  bool operator==(const ErrorMessage&) const = default;
};

// "warning" of the meeting watch; `code` and `message` are derived while encoding. `version`
// is written (possibly null) only together with `app`.
struct MeetingWarningMessage {
  static constexpr std::string_view type = "warning";
  UnknownUIReason reason = UnknownUIReason::notBuilt;
  std::optional<MeetingApp> app;
  std::optional<std::string> version;
  std::string message() const;
  void encode(Json& j) const;
  bool operator==(const MeetingWarningMessage&) const = default;
};

struct MicInUseMessage {
  static constexpr std::string_view type = "micInUse";
  std::string app;
  std::optional<std::string> bundleId;  // null when absent
  int32_t pid = 0;
  bool active = false;
  void encode(Json& j) const;
  bool operator==(const MicInUseMessage&) const = default;
};

struct ParticipantsMessage {
  static constexpr std::string_view type = "participants";
  struct Person {
    std::string name;
    std::optional<bool> muted;  // null when absent
    bool presenting = false;
    bool operator==(const Person&) const = default;
  };
  double t = 0;
  std::vector<Person> people;
  void encode(Json& j) const;
  bool operator==(const ParticipantsMessage&) const = default;
};

struct PermissionsMessage {
  static constexpr std::string_view type = "permissions";
  std::string microphone;  // "granted", "denied", "undetermined", "restricted"
  std::string systemAudio = "unknown";
  void encode(Json& j) const;
  bool operator==(const PermissionsMessage&) const = default;
};

struct PowerMessage {
  static constexpr std::string_view type = "power";
  bool lowPowerMode = false;
  std::string thermal = "nominal";  // "nominal", "fair", "serious", "critical"
  bool onBattery = false;
  std::optional<int64_t> batteryPercent;  // null when absent
  void encode(Json& j) const;
  bool operator==(const PowerMessage&) const = default;
};

struct ScreenAccessMessage {
  static constexpr std::string_view type = "screenAccess";
  bool granted = false;
  void encode(Json& j) const;
  bool operator==(const ScreenAccessMessage&) const = default;
};

struct ScreenFrameMessage {
  static constexpr std::string_view type = "screenFrame";
  double t = 0;
  uint32_t window = 0;
  int64_t w = 128;
  int64_t h = 72;
  std::string gray;  // base64
  void encode(Json& j) const;
  bool operator==(const ScreenFrameMessage&) const = default;
};

struct ScreenPickCancelledMessage {
  static constexpr std::string_view type = "screenPickCancelled";
  void encode(Json&) const {}
  bool operator==(const ScreenPickCancelledMessage&) const = default;
};

struct ScreenTargetMessage {
  static constexpr std::string_view type = "screenTarget";
  struct Window {
    uint32_t id = 0;
    std::optional<std::string> title;  // null when absent
    int64_t w = 0;
    int64_t h = 0;
    bool operator==(const Window&) const = default;
  };
  double t = 0;
  std::string app;
  std::vector<Window> windows;
  void encode(Json& j) const;
  bool operator==(const ScreenTargetMessage&) const = default;
};

struct ScreenWatchMessage {
  static constexpr std::string_view type = "screenWatch";
  double t = 0;
  std::string state;  // "watching", "minimised", "tab_not_in_front", "no_window", ...
  void encode(Json& j) const;
  bool operator==(const ScreenWatchMessage&) const = default;
};

// Where a screenshot came from; read from stdin capture requests and written as its text.
enum class ShotTrigger { automatic, manual };
std::string_view rawValue(ShotTrigger trigger);
std::optional<ShotTrigger> shotTriggerFromRaw(std::string_view text);

// A window grant the desktop kept (Linux, Wayland sessions): the restore token that lets
// watch-screen --grant see the same window again without asking the person.
struct ScreenGrantMessage {
  static constexpr std::string_view type = "screenGrant";
  double t = 0;
  std::string token;
  void encode(Json& j) const;
  bool operator==(const ScreenGrantMessage&) const = default;
};

struct ScreenshotMessage {
  static constexpr std::string_view type = "screenshot";
  double t = 0;
  std::string path;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bytes = 0;
  ShotTrigger trigger = ShotTrigger::automatic;
  std::string app;
  void encode(Json& j) const;
  bool operator==(const ScreenshotMessage&) const = default;
};

struct SelfTestMessage {
  static constexpr std::string_view type = "selfTest";
  std::string result;  // "heard", "silent", "failed"
  float peak = 0;
  std::optional<std::string> reason;  // omitted when absent
  void encode(Json& j) const;
  bool operator==(const SelfTestMessage&) const = default;
};

inline constexpr std::string_view kProgramVersion = "0.4.0-preview.10";
inline constexpr int kProtocolVersion = 1;

struct VersionMessage {
  static constexpr std::string_view type = "version";
  std::string version{kProgramVersion};
  int64_t protocol = kProtocolVersion;
  std::string os = "linux";
  void encode(Json& j) const;
  bool operator==(const VersionMessage&) const = default;
};

}  // namespace pellora
