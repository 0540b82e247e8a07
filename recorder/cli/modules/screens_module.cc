// The screens commands' module: the family's libraries are linked in with hidden symbols; the
// program's core (output, main queue, failures) is resolved against the program itself.
#include "recorder/cli/command_families.h"
#include "recorder/cli/command_module_api.h"

PELLORA_DEFINE_COMMAND_MODULE(pellora::runScreenCommand)
