#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pellora {

// Begins and ends a system activity that keeps the machine from suspending or throttling
// the recorder. Main thread.
class ActivityStarting {
 public:
  using Token = std::uint64_t;

  virtual ~ActivityStarting() = default;
  virtual Token begin(std::uint64_t options, const std::string& reason) = 0;
  virtual void end(Token token) = 0;
};

// Holds at most one activity "Recording a meeting" between begin and end; destroying it ends
// a held activity. Main thread.
class RecordingActivity {
 public:
  // User-initiated, idle system sleep still allowed, latency critical.
  static constexpr std::uint64_t options = 0xFF00EFFFFFull;
  static constexpr const char* reason = "Recording a meeting";

  explicit RecordingActivity(ActivityStarting& starter) : starter_(starter) {}
  ~RecordingActivity() { end(); }
  RecordingActivity(const RecordingActivity&) = delete;
  RecordingActivity& operator=(const RecordingActivity&) = delete;

  void begin() {
    if (!token_) token_ = starter_.begin(options, reason);
  }
  void end() {
    if (!token_) return;
    const ActivityStarting::Token token = *token_;
    token_.reset();
    starter_.end(token);
  }
  bool isActive() const { return token_.has_value(); }

 private:
  ActivityStarting& starter_;
  std::optional<ActivityStarting::Token> token_;
};

}  // namespace pellora
