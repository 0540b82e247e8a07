/*
 * Converts MeetingTree and MeetingNode values to and from JSON with nlohmann::json, and formats
 * and parses capturedAt as ISO 8601. Encoding writes absent optionals as null and always writes
 * "children", so every node carries the same keys. Decoding checks each field's type and throws
 * MeetingTreeDecodingError naming the first bad field, and decoded nodes pass through
 * MeetingNode::make so the editable-role rule also holds for input. Dates are limited to the years
 * 0000 through 9999 in both directions.
 */
#include "recorder/meeting/meeting_tree_json.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace pellora {
namespace {

using nlohmann::json;
using namespace std::chrono;

// The range a four-digit year can print; iso8601 checks it before formatting and parseIso8601
// after applying the offset.
constexpr auto kEarliest = sys_days{year{0} / January / 1};
constexpr auto kLatest =
    sys_days{year{9999} / December / 31} + hours{23} + minutes{59} + seconds{59};

json optionalText(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// Every decoding failure leaves through this one exception type.
[[noreturn]] void fail(const std::string& what) { throw MeetingTreeDecodingError(what); }

const json& required(const json& object, const char* key, const char* where) {
  const auto it = object.find(key);
  // The message names the place and the key, as in: a node lacks "role".
  if (it == object.end()) fail(std::string(where) + " lacks \"" + key + "\"");
  return *it;
}

std::string text(const json& value, const char* key) {
  if (!value.is_string()) fail(std::string("\"") + key + "\" is not a string");
  return value.get<std::string>();
}

// Missing or null is absent; anything else must be a string.
std::optional<std::string> optionalText(const json& object, const char* key) {
  const auto it = object.find(key);
  // Null is taken as absent, so the nulls written for missing texts decode back to nothing.
  if (it == object.end() || it->is_null()) return std::nullopt;
  return text(*it, key);
}

MeetingNode decodeNode(const json& value, std::size_t depth) {
  // Windows start at depth 1; the bound makes deep nesting fail with an error instead of recursing
  // without limit.
  if (depth > kMaxDumpDepth) fail("nodes are nested too deeply");
  if (!value.is_object()) fail("a node is not an object");
  MeetingNode node;
  node.role = text(required(value, "role", "a node"), "role");
  node.subrole = optionalText(value, "subrole");
  node.id = optionalText(value, "id");
  node.title = optionalText(value, "title");
  node.description = optionalText(value, "description");
  node.value = optionalText(value, "value");
  node.help = optionalText(value, "help");
  const auto children = value.find("children");
  // Missing or null children both leave the node without children.
  if (children != value.end() && !children->is_null()) {
    if (!children->is_array()) fail("\"children\" is not an array");
    node.children.reserve(children->size());
    for (const json& child : *children) node.children.push_back(decodeNode(child, depth + 1));
  }
  // make may drop the decoded value and children of an editable role.
  return MeetingNode::make(std::move(node));
}

MeetingTree::Walk decodeWalk(const json& value) {
  if (!value.is_object()) fail("\"walk\" is not an object");
  MeetingTree::Walk walk;
  const json& nodes = required(value, "nodes", "the walk");
  // The library stores non-negative parsed integers as unsigned, so the first branch mainly takes
  // negatives; the second takes unsigned values up to the int64 maximum, and 9223372036854775808
  // or a float such as 3.0 fails.
  if (nodes.is_number_integer() && !nodes.is_number_unsigned()) {
    walk.nodes = nodes.get<std::int64_t>();
  } else if (nodes.is_number_unsigned() &&
             nodes.get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    walk.nodes = static_cast<std::int64_t>(nodes.get<std::uint64_t>());
  } else {
    fail("\"nodes\" is not a 64-bit integer");
  }
  const json& ms = required(value, "ms", "the walk");
  if (!ms.is_number()) fail("\"ms\" is not a number");
  // Any number is accepted here, integers included; get<double> converts it.
  walk.ms = ms.get<double>();
  const json& truncated = required(value, "truncated", "the walk");
  if (!truncated.is_boolean()) fail("\"truncated\" is not a boolean");
  walk.truncated = truncated.get<bool>();
  return walk;
}

MeetingTree decodeTree(const json& value) {
  if (!value.is_object()) fail("a tree is not an object");
  MeetingTree tree;
  tree.schema = text(required(value, "schema", "the tree"), "schema");
  const std::string app = text(required(value, "app", "the tree"), "app");
  const auto parsedApp = meetingAppFromRaw(app);
  // Unknown program text is an error, not a fall-back to the default app.
  if (!parsedApp) fail("unknown app \"" + app + "\"");
  tree.app = *parsedApp;
  tree.os = text(required(value, "os", "the tree"), "os");
  tree.appVersion = optionalText(value, "appVersion");
  const std::string date = text(required(value, "capturedAt", "the tree"), "capturedAt");
  const auto capturedAt = parseIso8601(date);
  if (!capturedAt) fail("\"capturedAt\" is not an ISO 8601 date: \"" + date + "\"");
  tree.capturedAt = *capturedAt;
  tree.note = optionalText(value, "note");
  tree.walk = decodeWalk(required(value, "walk", "the tree"));
  const json& windows = required(value, "windows", "the tree");
  if (!windows.is_array()) fail("\"windows\" is not an array");
  tree.windows.reserve(windows.size());
  // Windows decode at depth 1, the same start meetingNodeFromJson uses.
  for (const json& window : windows) tree.windows.push_back(decodeNode(window, 1));
  return tree;
}

std::string dump(const json& value, int indent) {
  // Invalid UTF-8 in strings is replaced during output instead of throwing; false leaves non-ASCII
  // characters unescaped.
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// Does no bounds check; parseIso8601 fixes the text length before every call, and four digits at
// most fit an int.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string iso8601(sys_seconds time) {
  // A time outside the range would need more than four year digits or a sign.
  if (time < kEarliest || time > kLatest) {
    throw MeetingTreeEncodingError("date outside the years 0000-9999");
  }
  // floor keeps the time of day non-negative before the epoch: one second before it gives the
  // previous day and 23:59:59.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()));
  return buffer;
}

std::optional<sys_seconds> parseIso8601(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS then Z or ±HH:MM
  if (text.size() != 20 && text.size() != 25) return std::nullopt;
  int y, mo, d, h, mi, s;
  if (!digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, h) ||
      text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  // A leap second (60) is rejected.
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // ok() rejects days the month lacks, such as February 30.
  if (!date.ok()) return std::nullopt;
  seconds offset{0};
  if (text.size() == 20) {
    if (text[19] != 'Z' && text[19] != 'z') return std::nullopt;
  } else {
    int oh, om;
    const char sign = text[19];
    if ((sign != '+' && sign != '-') || !digits(text, 20, 2, oh) || text[22] != ':' ||
        !digits(text, 23, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    // Local time is UTC plus the offset, so it is subtracted below: 12:00 at +02:00 becomes 10:00
    // UTC.
    if (sign == '-') offset = -offset;
  }
  const sys_seconds local = sys_days{date} + hours{h} + minutes{mi} + seconds{s};
  const sys_seconds utc = local - offset;
  // Checked after conversion, because an offset can move a time in range across the first or last
  // second.
  if (utc < kEarliest || utc > kLatest) return std::nullopt;
  return utc;
}

json meetingNodeJson(const MeetingNode& node) {
  json children = json::array();
  for (const MeetingNode& child : node.children) children.push_back(meetingNodeJson(child));
  return json{{"role", node.role},
              {"subrole", optionalText(node.subrole)},
              {"id", optionalText(node.id)},
              {"title", optionalText(node.title)},
              {"description", optionalText(node.description)},
              {"value", optionalText(node.value)},
              {"help", optionalText(node.help)},
              {"children", std::move(children)}};
}

MeetingNode meetingNodeFromJson(const json& value) { return decodeNode(value, 1); }

json meetingTreeJson(const MeetingTree& tree) {
  // JSON has no NaN or infinity, so such a value is refused before anything is built.
  if (!std::isfinite(tree.walk.ms)) throw MeetingTreeEncodingError("walk ms is not finite");
  json windows = json::array();
  for (const MeetingNode& window : tree.windows) windows.push_back(meetingNodeJson(window));
  return json{
      {"schema", tree.schema},
      {"app", std::string(rawValue(tree.app))},
      {"os", tree.os},
      {"appVersion", optionalText(tree.appVersion)},
      {"capturedAt", iso8601(tree.capturedAt)},
      {"note", optionalText(tree.note)},
      {"walk",
       {{"nodes", tree.walk.nodes}, {"ms", tree.walk.ms}, {"truncated", tree.walk.truncated}}},
      {"windows", std::move(windows)}};
}

// Indent -1 gives compact single-line output; the file form uses two-space indentation.
std::string encodeMeetingTree(const MeetingTree& tree) { return dump(meetingTreeJson(tree), -1); }

std::string encodeMeetingTreeFile(const MeetingTree& tree) {
  return dump(meetingTreeJson(tree), 2);
}

MeetingTree decodeMeetingTree(std::string_view text) {
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& error) {
    // fail never returns, so no value is left uninitialised after the catch.
    fail(std::string("not JSON: ") + error.what());
  }
  try {
    return decodeTree(value);
  } catch (const json::exception& error) {
    // Library exceptions escaping decodeTree's type conversions are reported as decoding errors
    // too.
    fail(error.what());
  }
}

}  // namespace pellora
