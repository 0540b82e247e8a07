#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "recorder/meeting/meeting_node.h"

// The tree dump format "pellora.meeting-tree.v1": one MeetingTree as a JSON object with every
// key written (absent texts as null), keys sorted at every level, "/" and non-ASCII text
// written as they are, dates as ISO 8601 UTC with whole seconds.
namespace pellora {

// Thrown when a tree cannot be written: a non-finite "ms" or a date outside years 0000-9999.
class MeetingTreeEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown when a dump cannot be read: bad JSON, a missing required key, a wrong type, an
// unknown app, a malformed date, or nodes nested deeper than kMaxDumpDepth. No partial tree.
class MeetingTreeDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Deepest node nesting a dump may hold (windows are level 1). Far beyond what a walk produces;
// it keeps the recursive node code away from the stack's end on hostile input.
inline constexpr std::size_t kMaxDumpDepth = 1000;

// Compact, one line.
std::string encodeMeetingTree(const MeetingTree& tree);
// Indented by two spaces, one key per line, for people to read.
std::string encodeMeetingTreeFile(const MeetingTree& tree);
// Schema text is kept, not checked. Decoded nodes pass through MeetingNode::make.
MeetingTree decodeMeetingTree(std::string_view json);

// The building blocks, for callers that embed nodes or trees in other JSON (sorted keys).
nlohmann::json meetingTreeJson(const MeetingTree& tree);
nlohmann::json meetingNodeJson(const MeetingNode& node);
MeetingNode meetingNodeFromJson(const nlohmann::json& json);

// "2025-03-04T09:15:00Z"; throws MeetingTreeEncodingError outside years 0000-9999.
std::string iso8601(std::chrono::sys_seconds time);
// RFC 3339 date-time with whole seconds and a "Z" or "±hh:mm" offset; nothing for anything
// else, for impossible dates, and for instants outside years 0000-9999 in UTC.
std::optional<std::chrono::sys_seconds> parseIso8601(std::string_view text);

}  // namespace pellora
