/*
 * Turns each failure kind into its human sentence, protocol code and exit status, and turns any
 * caught exception into a FailureReport. The message is built once in the constructor, so what()
 * returns storage that lives as long as the failure. reportOf handles an exception object that is
 * already in hand; reportOfCurrentException rethrows the exception being handled so it can be
 * classified the same way.
 */
#include "recorder/cli/recorder_failure.h"

namespace pellora {

namespace {

// The detail goes between a fixed prefix and a final period; the last three kinds ignore it. For
// example, deviceNotFound("no such uid") gives "The microphone wasn't found: no such uid."
std::string messageOf(RecorderFailure::Kind kind, const std::string& detail) {
  using Kind = RecorderFailure::Kind;
  switch (kind) {
    case Kind::badArguments:
      return "Bad arguments: " + detail + ".";
    case Kind::deviceNotFound:
      return "The microphone wasn't found: " + detail + ".";
    case Kind::captureFailed:
      return "Recording failed: " + detail + ".";
    case Kind::fileIOFailed:
      return "Couldn't write the recording: " + detail + ".";
    case Kind::micPermissionDenied:
      return "Microphone access is off for Pellora.";
    case Kind::limitReached:
      return "The recording reached its time limit; the file is complete.";
    case Kind::accessibilityNotTrusted:
      return "Accessibility is off for Pellora: System Settings \u203a Privacy & Security \u203a "
             "Accessibility.";
  }
  // Reached only for a value outside the enumerators, which gets an empty message.
  return {};
}

}  // namespace

// message_ is built from the members rather than the parameter, which has already been moved from;
// this works because kind_ and detail_ are declared before message_ and so are initialised first.
RecorderFailure::RecorderFailure(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), message_(messageOf(kind_, detail_)) {}

const char* RecorderFailure::code() const {
  switch (kind_) {
    case Kind::badArguments:
      return "bad_arguments";
    case Kind::deviceNotFound:
      return "device_not_found";
    case Kind::captureFailed:
      return "capture_failed";
    case Kind::fileIOFailed:
      return "file_io_failed";
    case Kind::micPermissionDenied:
      return "mic_permission_denied";
    case Kind::limitReached:
      return "limit_reached";
    case Kind::accessibilityNotTrusted:
      return "accessibility_not_trusted";
  }
  // A value outside the enumerators is reported like captureFailed.
  return "capture_failed";
}

// Each kind has its own status from 2 to 8; an out-of-range value falls back to 5, the same as
// captureFailed.
int RecorderFailure::exitStatus() const {
  switch (kind_) {
    case Kind::badArguments:
      return 2;
    case Kind::micPermissionDenied:
      return 3;
    case Kind::deviceNotFound:
      return 4;
    case Kind::captureFailed:
      return 5;
    case Kind::fileIOFailed:
      return 6;
    case Kind::limitReached:
      return 7;
    case Kind::accessibilityNotTrusted:
      return 8;
  }
  return 5;
}

FailureReport reportOf(const std::exception& error) {
  // Only a RecorderFailure keeps its own code and status; any other std::exception becomes
  // capture_failed with status 5 and its what() text in the message.
  if (const auto* failure = dynamic_cast<const RecorderFailure*>(&error)) {
    return {failure->code(), failure->message(), failure->exitStatus()};
  }
  return {"capture_failed", std::string("Recording failed: ") + error.what() + ".", 5};
}

FailureReport reportOfCurrentException() {
  // Must be called from inside a catch handler: a bare throw with no exception in flight calls
  // std::terminate.
  try {
    throw;
  } catch (const std::exception& error) {
    return reportOf(error);
  } catch (...) {
    return {"capture_failed", "Recording failed: unknown error.", 5};
  }
}

}  // namespace pellora
