#pragma once

#include <string>
#include <vector>

namespace pellora {

// The whole program: ignores SIGPIPE, SIGINT and SIGTERM, parses, dispatches the command and
// returns the exit status. A failure that reaches here becomes the one "error" line, followed
// on stderr by the usage when the command line was refused. Asking for help (--help, -h or
// help first) prints only the usage, on stderr, and returns 0.
int runRecorder(const std::vector<std::string>& arguments);

}  // namespace pellora
