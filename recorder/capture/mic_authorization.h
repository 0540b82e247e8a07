#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace pellora {

// Microphone permission. Linux desktops grant every unsandboxed program the microphone, so
// the status is always granted and a request answers at once.
namespace MicAuthorization {

enum class Status { granted, denied, undetermined, restricted };

std::string_view rawValue(Status status);
std::optional<Status> statusFromRaw(std::string_view raw);

// Never fails, never prompts.
Status status();
// Calls `done` exactly once with whether access is granted (here: at once, on this thread).
void request(std::function<void(bool)> done);

}  // namespace MicAuthorization
}  // namespace pellora
