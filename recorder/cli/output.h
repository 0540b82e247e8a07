#pragma once

#include <concepts>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellora {

// Members keep the order they were written in, so lines read like the catalogue.
using Json = nlohmann::ordered_json;

// A protocol record: a fixed `type` text and an encoding of its own members.
template <class M>
concept RecorderMessage = requires(const M& message, Json& object) {
  { M::type } -> std::convertible_to<std::string_view>;
  {message.encode(object)};
};

// A 32-bit float as the shortest decimal that reads back to the same float (0.7f -> 0.7),
// rather than the double it widens to (0.699999988...).
Json floatJson(float value);

// Thrown when a line cannot be encoded (a NaN or infinite number).
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The only writer of stdout and stderr. Stateless; every call encodes afresh and writes one
// whole line with one write request, so lines never interleave and nothing needs flushing.
namespace Output {

// Writes text + "\n" to stderr; a failed write is ignored.
void log(std::string_view text) noexcept;

// `{"v":1,"type":<type>, <body members>}` as compact UTF-8 JSON, "/" unescaped, non-ASCII raw,
// invalid UTF-8 replaced by U+FFFD. Throws EncodingError for non-finite numbers.
std::string envelopeLine(std::string_view type, const Json& body);

template <RecorderMessage M>
std::string line(const M& message) {
  Json body = Json::object();
  message.encode(body);
  return envelopeLine(M::type, body);
}

// Writes `line` + "\n" to stdout; on failure logs "could not write <type>: <reason>".
void writeLine(std::string_view type, std::string text) noexcept;

template <RecorderMessage M>
void emit(const M& message) noexcept {
  std::string text;
  try {
    text = line(message);
  } catch (const std::exception& error) {
    log("could not write " + std::string(M::type) + ": " + error.what());
    return;
  }
  writeLine(M::type, std::move(text));
}

}  // namespace Output

// Writes all of `data` to `fd`, retrying after partial writes and EINTR.
// Returns 0, or the errno of the failed write.
int writeAll(int fd, std::string_view data) noexcept;

}  // namespace pellora
