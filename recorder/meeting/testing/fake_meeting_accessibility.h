#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "recorder/meeting/meeting_accessibility.h"

namespace pellora::testing {

// A scriptable accessibility service: trust, running targets and what each process's reads
// answer are set by the test; every call is counted.
class FakeMeetingAccessibility : public MeetingAccessibility {
 public:
  // What reads of one process answer: `read` is asked with the budget and the number of
  // reads of that process so far; the default is one window and a 5 ms walk.
  struct Process {
    bool onBus = true;
    std::function<MeetingRead(const MeetingWalkBudget&, int readNumber)> read;
  };

  bool isTrusted() override {
    ++trustChecks;
    return trusted;
  }
  std::string untrustedReason() const override { return trusted ? std::string() : reason; }
  std::vector<MeetingTarget> targets(std::span<const std::string_view> appIds,
                                     std::span<const std::string_view> executables) override;
  std::unique_ptr<MeetingProcessReader> reader(const MeetingTarget& target,
                                               const MeetingAdapter& adapter) override;
  CapturedWindows capture(const MeetingTarget& target, const MeetingWalkBudget& budget,
                          bool enableWebAccessibility) override;
  std::vector<std::int32_t> restoreWebAccessibility() override {
    ++restores;
    return std::exchange(stayOn, {});
  }

  bool trusted = true;
  std::string reason = "the accessibility bus is out of reach";
  std::vector<MeetingTarget> running;
  std::map<std::int32_t, Process> processes;
  std::vector<std::int32_t> stayOn;

  int trustChecks = 0;
  int targetLists = 0;
  int readersMade = 0;
  int restores = 0;
  int scopedFailures = 0;
  // Every read in order: process id and the budget it was given.
  std::vector<std::pair<std::int32_t, MeetingWalkBudget>> reads;
  // The ids and executables the last targets() call asked for.
  std::vector<std::string> askedIds;
  std::vector<std::string> askedExecutables;
};

// A read of kind `windows` with one window titled `title` and the given walk.
MeetingRead windowRead(std::string title, MeetingTree::Walk walk);

}  // namespace pellora::testing
