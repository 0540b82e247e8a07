/*
 * Converts each permission status to its stored text and back through one shared table, and
 * answers every query with granted; `request` calls its callback at once, on the caller's thread.
 */
#include "recorder/capture/mic_authorization.h"

#include <array>
#include <utility>

namespace pellora::MicAuthorization {

namespace {

constexpr std::array<std::pair<Status, std::string_view>, 4> raws{{
    {Status::granted, "granted"},
    {Status::denied, "denied"},
    {Status::undetermined, "undetermined"},
    {Status::restricted, "restricted"},
}};

}  // namespace

std::string_view rawValue(Status status) {
  for (const auto& [value, raw] : raws) {
    if (value == status) return raw;
  }
  // Reached only by a value outside the four listed enumerators, which then reads as "denied".
  return "denied";
}

std::optional<Status> statusFromRaw(std::string_view raw) {
  for (const auto& [value, text] : raws) {
    if (text == raw) return value;
  }
  return std::nullopt;
}

Status status() { return Status::granted; }

void request(std::function<void(bool)> done) { done(status() == Status::granted); }

}  // namespace pellora::MicAuthorization
