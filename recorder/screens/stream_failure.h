#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace pellora {

// A failure of the window system's capture service: listing shareable windows, making,
// starting or running a stream, the picker, a one-off screenshot. The back end fills in a
// domain and code so that callers can recognise particular failures (the user's refusal of
// screen capture) without knowing the back end.
class StreamFailure : public std::exception {
 public:
  // The capture service's own failures.
  static constexpr std::string_view kStreamErrorDomain = "pellora.screens.stream";
  // The user declined screen capture.
  static constexpr int64_t kUserDeclined = -3801;

  // `description` is the short text for people; `debugDescription` the full diagnostic form
  // (domain, code and whatever the back end knows), used for log lines.
  StreamFailure(std::string domain, int64_t code, std::string description,
                std::string debugDescription = {});

  static StreamFailure userDeclined(std::string description) {
    return {std::string(kStreamErrorDomain), kUserDeclined, std::move(description)};
  }

  // The picker's own failures.
  static constexpr std::string_view kPickerErrorDomain = "pellora.screens.picker";
  // Another program holds the input the picker needs (a global shortcut's key grab, for a
  // moment): presenting the picker again shortly may succeed.
  static constexpr int64_t kInputBusy = 1;

  static StreamFailure inputBusy(std::string description) {
    return {std::string(kPickerErrorDomain), kInputBusy, std::move(description)};
  }
  // True exactly for an input-busy failure; every other failure (and null) is false.
  static bool isInputBusy(const std::exception_ptr& failure);
  // The text of a failure for a log line: what() of any exception, "unknown error" for
  // anything else thrown, `whenNone` for no failure at all.
  static std::string describe(const std::exception_ptr& failure,
                              std::string_view whenNone = "unknown error");

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const std::string& description() const { return description_; }
  const std::string& debugDescription() const { return debugDescription_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string domain_;
  int64_t code_;
  std::string description_;
  std::string debugDescription_;
};

}  // namespace pellora
