/*
 * Encodes protocol records as JSON and writes each one as a single whole line. envelopeLine first
 * checks that every number is finite, then builds the versioned envelope. writeLine appends the
 * newline and passes the text to writeAll, which loops until every byte is written. A failed
 * stdout write is reported through log on stderr, and log drops its own failures.
 */
#include "recorder/cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace pellora {

Json floatJson(float value) {
  if (!std::isfinite(value)) return Json(static_cast<double>(value));
  char digits[64];
  // The end is one short of the buffer, so the terminator always fits after the digits.
  auto result = std::to_chars(digits, digits + sizeof digits - 1, value);
  *result.ptr = '\0';
  // The shortest float digits have at most 9 significant digits, so the double read from
  // them prints back as the same digits.
  return Json(std::strtod(digits, nullptr));
}

namespace {

void requireFinite(const Json& value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) {
      throw EncodingError("the number " + std::string(std::isnan(number) ? "nan" : "infinity") +
                          " cannot be written as JSON");
    }
  } else if (value.is_structured()) {
    // Walks arrays and objects recursively, so a NaN nested anywhere in the body is caught before
    // anything is written.
    for (const auto& element : value) requireFinite(element);
  }
}

}  // namespace

int writeAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A partial write leaves the rest in data. For example, if 100 of 250 bytes are written, the
    // loop retries with the last 150.
    data.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

namespace Output {

std::string envelopeLine(std::string_view type, const Json& body) {
  requireFinite(body);
  Json envelope = Json::object();
  envelope["v"] = 1;
  envelope["type"] = type;
  // Body members follow v and type in the order they were written; a body key named v or type
  // overwrites those members in place.
  for (const auto& [key, value] : body.items()) envelope[key] = value;
  return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void writeLine(std::string_view type, std::string text) noexcept {
  text.push_back('\n');
  if (const int error = writeAll(STDOUT_FILENO, text)) {
    log("could not write " + std::string(type) + ": " + std::strerror(error));
  }
}

void log(std::string_view text) noexcept {
  try {
    std::string line(text);
    line.push_back('\n');
    writeAll(STDERR_FILENO, line);
  } catch (...) {
    // Diagnostics are best effort: an allocation failure here loses the line.
  }
}

}  // namespace Output
}  // namespace pellora
