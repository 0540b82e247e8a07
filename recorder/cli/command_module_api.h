#pragma once

// The one export of every command module. The program and its modules are built together and
// share one C++ runtime, so the command passes as the C++ value it is and a command's failure
// reaches the program as the exception it was thrown as.

#include <type_traits>

#include "recorder/cli/build_identity.h"
#include "recorder/cli/command.h"

#define PELLORA_COMMAND_MODULE_ENTRY "pellora_run_command"
// The module's build identity, a NUL-terminated string the program compares with its own.
#define PELLORA_COMMAND_MODULE_BUILD "pellora_command_module_build"

extern "C" {
// Runs the command to its end on the calling thread and returns the exit status.
using PelloraRunCommand = int (*)(const pellora::Command* command);
}

// Defines the module's entry point, running commands with `run`, and its build identity.
#define PELLORA_DEFINE_COMMAND_MODULE(run)                                                      \
  extern "C" __attribute__((visibility("default"))) int pellora_run_command(                    \
      const pellora::Command* command) {                                                        \
    return run(*command);                                                                       \
  }                                                                                             \
  extern "C" __attribute__((visibility("default"))) const char pellora_command_module_build[] = \
      PELLORA_BUILD_IDENTITY;                                                                   \
  static_assert(std::is_same_v<decltype(&pellora_run_command), PelloraRunCommand>);
