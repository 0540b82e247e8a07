#pragma once

#include <optional>
#include <string>
#include <string_view>

// Lines checked against docs/protocol.schema.json. The file is read and compiled once per
// process, on first use; a schema that cannot be read or compiled throws std::runtime_error.
namespace pellora::testing {

// Why `line` is not a stdout line the schema allows: each problem as "<JSON pointer>: <what>"
// ("/windows/0/id: ...", "/type: ..."), joined by "; ". Absent when the line is allowed.
std::optional<std::string> protocolLineProblem(std::string_view line);

// The same for a stdin command line; spaces and tabs around the object and the line end are
// trimmed first, as the program does.
std::optional<std::string> commandLineProblem(std::string_view line);

// Fails the running test (without stopping it) when `line` is not an allowed stdout line.
void expectProtocolLine(std::string_view line);

}  // namespace pellora::testing
