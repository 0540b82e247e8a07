#pragma once

#include "recorder/cli/command.h"

namespace pellora {

// Runs one of the program's own one-shot commands (those of no family module: `version`) on
// the main thread and emits its single line. Throws the failure that ends the command; the
// entry point reports it.
namespace OneShot {
void run(const Command& command);
}

// The refusal for a parsed command that has no driver (every command has one; this keeps a
// command word added to the parser alone from running as something else): "capture_failed" with
// "Recording failed: <word> is not available in this build." and status 5.
[[noreturn]] void refuseUnavailable(const Command& command);

}  // namespace pellora
