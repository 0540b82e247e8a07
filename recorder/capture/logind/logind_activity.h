#pragma once

#include <map>
#include <string>

#include "recorder/capture/recording_activity.h"
#include "recorder/common/unique_fd.h"

namespace pellora {

// The system activity on Linux: a systemd-logind "delay" inhibitor of "shutdown:sleep",
// held as the file descriptor logind hands back and released by closing it. Where there is
// no system bus or no logind, begin hands out a token that holds nothing.
class SystemActivity : public ActivityStarting {
 public:
  // `busAddress` empty = the system bus; tests pass a private bus.
  explicit SystemActivity(std::string busAddress = {});
  SystemActivity(const SystemActivity&) = delete;
  SystemActivity& operator=(const SystemActivity&) = delete;

  Token begin(std::uint64_t options, const std::string& reason) override;
  void end(Token token) override;

  // Whether `token` holds an inhibitor.
  bool holdsInhibitor(Token token) const { return inhibitors_.count(token) > 0; }

 private:
  std::string busAddress_;
  Token nextToken_ = 1;
  std::map<Token, UniqueFd> inhibitors_;  // token -> inhibitor fd
};

}  // namespace pellora
