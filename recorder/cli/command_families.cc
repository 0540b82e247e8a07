#include "recorder/cli/command_families.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "recorder/cli/command_module_api.h"
#include "recorder/cli/recorder_failure.h"
#include "recorder/common/program_module.h"

namespace pellora {

namespace {

namespace fs = std::filesystem;

template <class C, class... Family>
constexpr bool kOneOf = (std::is_same_v<C, Family> || ...);

// What each family is called in messages, and its module's file name.
struct FamilyNames {
  std::string_view name;
  std::string_view module;
};

FamilyNames namesOf(CommandFamily family) {
  switch (family) {
    case CommandFamily::audio:
      return {"audio", "pellora-audio.so"};
    case CommandFamily::screens:
      return {"screens", "pellora-screens.so"};
    case CommandFamily::meeting:
      return {"meeting", "pellora-meeting.so"};
  }
  return {"command", {}};
}

}  // namespace

std::optional<CommandFamily> commandFamilyOf(const Command& command) {
  return std::visit(
      [](const auto& alternative) -> std::optional<CommandFamily> {
        using C = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<C, cmd::Version>) {
          return std::nullopt;
        } else if constexpr (kOneOf<C, cmd::Record, cmd::WatchMic, cmd::Devices, cmd::Permissions,
                                    cmd::RequestMic, cmd::SelfTestSystemAudio, cmd::Power,
                                    cmd::Convert, cmd::DiskProtection>) {
          return CommandFamily::audio;
        } else if constexpr (kOneOf<C, cmd::WatchScreen, cmd::PickAndCapture, cmd::Displays,
                                    cmd::ScreenAccess>) {
          return CommandFamily::screens;
        } else if constexpr (kOneOf<C, cmd::WatchMeeting, cmd::AXTrust>) {
          return CommandFamily::meeting;
        } else {
          // A command added to the parser must be given a family here.
          static_assert(!std::is_same_v<C, C>, "every command belongs to a family");
        }
      },
      command);
}

std::string_view commandModuleName(CommandFamily family) { return namesOf(family).module; }

int runInCommandModule(CommandFamily family, const Command& command,
                       std::span<const fs::path> candidates) {
  const std::string what = "the " + std::string(namesOf(family).name) + " commands module";
  if (candidates.empty()) throw RecorderFailure::captureFailed("no place to look for " + what);
  const fs::path path = chooseProgramModule(candidates);
  const auto failure = [&](const std::string& reason) {
    return RecorderFailure::captureFailed("couldn't load " + what + " " + path.string() + ": " +
                                          reason);
  };
  // Binding every symbol now reports a missing library or a module of another build here,
  // before the command has started anything.
  ProgramModuleHandle library(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) throw failure(programModuleError(path));
  ::dlerror();
  void* entry = ::dlsym(library.get(), PELLORA_COMMAND_MODULE_ENTRY);
  if (entry == nullptr) throw failure(programModuleError(path));
  // A module of another build would be handed a command whose layout it does not share.
  const auto* build =
      static_cast<const char*>(::dlsym(library.get(), PELLORA_COMMAND_MODULE_BUILD));
  if (build == nullptr) throw failure("it does not say which build of the program it belongs to");
  constexpr std::string_view own = PELLORA_BUILD_IDENTITY;
  const std::string_view theirs(build, ::strnlen(build, own.size() + 1));
  if (theirs != own) {
    throw failure("it belongs to another build of the program (" + std::string(theirs) +
                  "; this program is " + std::string(own) + ")");
  }
  const auto run = reinterpret_cast<PelloraRunCommand>(entry);
  // Loaded for good: a session's threads and its libraries' own may outlive the command.
  library.release();
  return run(&command);
}

int runInCommandModule(CommandFamily family, const Command& command) {
  return runInCommandModule(family, command, programModuleCandidates(commandModuleName(family)));
}

}  // namespace pellora
