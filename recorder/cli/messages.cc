/*
 * Encodes the protocol records into Json objects under fixed keys and converts ShotTrigger to and
 * from its text. Absent optionals mostly go through orNull, which keeps the key and writes JSON
 * null. SelfTestMessage leaves its reason key out instead. MeetingWarningMessage writes app and
 * version only together.
 */
#include "recorder/cli/messages.h"

namespace pellora {

namespace {

// A present value is converted by Json's constructor for T; an absent one becomes JSON null, so
// the key is always written.
template <class T>
Json orNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

void AXTrustMessage::encode(Json& j) const { j["trusted"] = trusted; }

void ConvertedMessage::encode(Json& j) const {
  j["path"] = path;
  j["seconds"] = seconds;
}

void DevicesMessage::encode(Json& j) const {
  Json list = Json::array();
  for (const Input& input : inputs) {
    // Each input becomes one object with all four keys, in the order the list holds them.
    list.push_back(Json{{"uid", input.uid},
                        {"name", input.name},
                        {"channels", input.channels},
                        {"isDefault", input.isDefault}});
  }
  j["inputs"] = std::move(list);
  j["defaultInput"] = orNull(defaultInput);
}

// Every optional member of the reading is written, as null when absent.
void DiskProtectionMessage::encode(Json& j) const {
  j["state"] = reading.state;
  j["disk"] = reading.disk;
  j["name"] = orNull(reading.name);
  j["id"] = orNull(reading.id);
  j["scheme"] = orNull(reading.scheme);
  j["raw"] = orNull(reading.raw);
}

void DisplaysMessage::encode(Json& j) const {
  Json list = Json::array();
  for (const Display& display : displays) {
    list.push_back(
        Json{{"id", display.id}, {"hasNotch", display.hasNotch}, {"safeTop", display.safeTop}});
  }
  j["displays"] = std::move(list);
}

void ErrorMessage::encode(Json& j) const {
  j["code"] = code;
  j["message"] = message;
}

std::string MeetingWarningMessage::message() const {
  // The name comes from meetingName of the app, or "test" when app is absent. The reason's words
  // follow, and the text ends with a full stop.
  const std::string_view name = app ? meetingName(*app) : std::string_view("test");
  return "The " + std::string(name) +
         " meeting window was not recognised: " + std::string(words(reason)) + ".";
}

void MeetingWarningMessage::encode(Json& j) const {
  // The code is fixed and message is derived here. version is written, possibly as null, only when
  // app is present; otherwise both keys are left out.
  j["code"] = "meeting_ui_unknown";
  j["message"] = message();
  j["reason"] = rawValue(reason);
  if (app) {
    j["app"] = rawValue(*app);
    j["version"] = orNull(version);
  }
}

void MicInUseMessage::encode(Json& j) const {
  j["app"] = app;
  j["bundleId"] = orNull(bundleId);
  j["pid"] = pid;
  j["active"] = active;
}

void ParticipantsMessage::encode(Json& j) const {
  j["t"] = t;
  Json list = Json::array();
  for (const Person& person : people) {
    // muted becomes null when absent, while presenting is always a boolean.
    list.push_back(Json{
        {"name", person.name}, {"muted", orNull(person.muted)}, {"presenting", person.presenting}});
  }
  j["people"] = std::move(list);
}

void PermissionsMessage::encode(Json& j) const {
  j["microphone"] = microphone;
  j["systemAudio"] = systemAudio;
}

void PowerMessage::encode(Json& j) const {
  j["lowPowerMode"] = lowPowerMode;
  j["thermal"] = thermal;
  j["onBattery"] = onBattery;
  j["batteryPercent"] = orNull(batteryPercent);
}

void ScreenAccessMessage::encode(Json& j) const { j["granted"] = granted; }

void ScreenFrameMessage::encode(Json& j) const {
  j["t"] = t;
  j["window"] = window;
  j["w"] = w;
  j["h"] = h;
  j["gray"] = gray;
}

void ScreenTargetMessage::encode(Json& j) const {
  j["t"] = t;
  j["app"] = app;
  Json list = Json::array();
  for (const Window& window : windows) {
    // An absent title is written as null, so every window object has all four keys.
    list.push_back(
        Json{{"id", window.id}, {"title", orNull(window.title)}, {"w", window.w}, {"h", window.h}});
  }
  j["windows"] = std::move(list);
}

void ScreenWatchMessage::encode(Json& j) const {
  j["t"] = t;
  j["state"] = state;
}

std::string_view rawValue(ShotTrigger trigger) {
  // Every value other than manual writes "auto", which is the text shotTriggerFromRaw reads back
  // as automatic.
  return trigger == ShotTrigger::manual ? "manual" : "auto";
}

std::optional<ShotTrigger> shotTriggerFromRaw(std::string_view text) {
  // Only the exact lowercase texts are accepted; anything else, including an empty string, gives
  // nullopt.
  if (text == "auto") return ShotTrigger::automatic;
  if (text == "manual") return ShotTrigger::manual;
  return std::nullopt;
}

void ScreenGrantMessage::encode(Json& j) const {
  j["t"] = t;
  j["token"] = token;
}

void ScreenshotMessage::encode(Json& j) const {
  j["t"] = t;
  j["path"] = path;
  j["width"] = width;
  j["height"] = height;
  j["bytes"] = bytes;
  j["trigger"] = rawValue(trigger);
  j["app"] = app;
}

void SelfTestMessage::encode(Json& j) const {
  j["result"] = result;
  // peak goes through floatJson rather than being assigned directly. The reason key is omitted
  // when absent instead of being written as null.
  j["peak"] = floatJson(peak);
  if (reason) j["reason"] = *reason;
}

void VersionMessage::encode(Json& j) const {
  j["version"] = version;
  j["protocol"] = protocol;
  j["os"] = os;
}

}  // namespace pellora
