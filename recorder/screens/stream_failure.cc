/*
 * Builds the capture back end's failure value and provides two helpers that inspect a stored
 * exception pointer by rethrowing it inside a try block: one tests for the picker's input-busy
 * failure, the other produces text for a log line.
 */
#include "recorder/screens/stream_failure.h"

#include <utility>

namespace pellora {

StreamFailure::StreamFailure(std::string domain, int64_t code, std::string description,
                             std::string debugDescription)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)) {
  // With no back-end diagnostic, one is composed: domain "pellora.screens.picker", code 1 and
  // description "busy" give Error Domain=pellora.screens.picker Code=1 "busy".
  debugDescription_ = debugDescription.empty()
                          ? "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                                description_ + "\""
                          : std::move(debugDescription);
}

bool StreamFailure::isInputBusy(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const StreamFailure& stream) {
    return stream.domain() == kPickerErrorDomain && stream.code() == kInputBusy;
  } catch (...) {
  }
  return false;
}

std::string StreamFailure::describe(const std::exception_ptr& failure, std::string_view whenNone) {
  if (!failure) return std::string(whenNone);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace pellora
