#pragma once

#include <string>
#include <vector>

namespace pellora {

// The whole program: ignores SIGPIPE, SIGINT and SIGTERM, parses, dispatches the command and
// returns the exit status. A failure that reaches here becomes the one "error" line.
int runRecorder(const std::vector<std::string>& arguments);

}  // namespace pellora
