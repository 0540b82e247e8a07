#pragma once

#include <exception>
#include <string>

namespace pellora {

// The failure classes that end a command. Each has a protocol code, one human sentence and
// an exit status; the entry point and the sessions turn it into the "error" line.
class RecorderFailure : public std::exception {
 public:
  enum class Kind {
    badArguments,
    deviceNotFound,
    captureFailed,
    fileIOFailed,
    micPermissionDenied,
    limitReached,
    accessibilityNotTrusted,
  };

  static RecorderFailure badArguments(std::string detail) {
    return {Kind::badArguments, std::move(detail)};
  }
  static RecorderFailure deviceNotFound(std::string detail) {
    return {Kind::deviceNotFound, std::move(detail)};
  }
  static RecorderFailure captureFailed(std::string detail) {
    return {Kind::captureFailed, std::move(detail)};
  }
  static RecorderFailure fileIOFailed(std::string detail) {
    return {Kind::fileIOFailed, std::move(detail)};
  }
  static RecorderFailure micPermissionDenied() { return {Kind::micPermissionDenied, {}}; }
  static RecorderFailure limitReached() { return {Kind::limitReached, {}}; }
  static RecorderFailure accessibilityNotTrusted() { return {Kind::accessibilityNotTrusted, {}}; }

  Kind kind() const { return kind_; }
  // The payload of the first four kinds; empty for the others.
  const std::string& detail() const { return detail_; }

  const char* code() const;
  const std::string& message() const { return message_; }
  int exitStatus() const;
  const char* what() const noexcept override { return message_.c_str(); }

  bool operator==(const RecorderFailure& other) const {
    return kind_ == other.kind_ && detail_ == other.detail_;
  }

 private:
  RecorderFailure(Kind kind, std::string detail);

  Kind kind_;
  std::string detail_;
  std::string message_;
};

// The code, message and status any failure is reported with: a RecorderFailure's own, and
// "capture_failed" / "Recording failed: <description>." / 5 for everything else.
struct FailureReport {
  std::string code;
  std::string message;
  int exitStatus;
};
FailureReport reportOf(const std::exception& error);
FailureReport reportOfCurrentException();

}  // namespace pellora
