/*
 * A test double for the accessibility service. Each reader appends every read and its budget to
 * the owner's log, then answers from the owner's scripted Process for its pid or, without a
 * script, with one window. targets() and reader() count their calls and keep their arguments, and
 * capture() reads through a throwaway reader, so captures show up in the same log.
 */
#include "recorder/meeting/testing/fake_meeting_accessibility.h"

namespace pellora::testing {

namespace {

class FakeReader final : public MeetingProcessReader {
 public:
  FakeReader(FakeMeetingAccessibility& owner, MeetingTarget target)
      : owner_(owner), target_(std::move(target)) {}

  const MeetingTarget& target() const override { return target_; }
  MeetingRead read(const MeetingWalkBudget& budget) override {
    owner_.reads.emplace_back(target_.pid, budget);
    const auto process = owner_.processes.find(target_.pid);
    // A pid with no Process entry counts as on the bus; the flag is set again on every read, so
    // isOnBus reflects the latest one.
    onBus_ = process == owner_.processes.end() || process->second.onBus;
    // Off the bus the answer is a default MeetingRead: kind windows, no windows.
    if (!onBus_) return {};
    if (process != owner_.processes.end() && process->second.read) {
      // The read number passed is the count before this read, so the first read gets 0.
      return process->second.read(budget, readCount_++);
    }
    // Unscripted reads are counted too, so the counter always equals the reads made.
    ++readCount_;
    return windowRead("Window", {1, 5.0, false});
  }
  void scopedReadFailed() override { ++owner_.scopedFailures; }
  bool isOnBus() const override { return onBus_; }

 private:
  FakeMeetingAccessibility& owner_;
  MeetingTarget target_;
  int readCount_ = 0;
  bool onBus_ = true;
};

}  // namespace

MeetingRead windowRead(std::string title, MeetingTree::Walk walk) {
  MeetingNode window;
  window.role = "AXWindow";
  window.title = std::move(title);
  return {MeetingRead::Kind::windows, {window}, walk};
}

std::vector<MeetingTarget> FakeMeetingAccessibility::targets(
    std::span<const std::string_view> appIds, std::span<const std::string_view> executables) {
  ++targetLists;
  askedIds.assign(appIds.begin(), appIds.end());
  askedExecutables.assign(executables.begin(), executables.end());
  return running;
}

std::unique_ptr<MeetingProcessReader> FakeMeetingAccessibility::reader(
    const MeetingTarget& target, const MeetingAdapter& /*adapter*/) {
  ++readersMade;
  return std::make_unique<FakeReader>(*this, target);
}

CapturedWindows FakeMeetingAccessibility::capture(const MeetingTarget& target,
                                                  const MeetingWalkBudget& budget,
                                                  bool /*enableWebAccessibility*/) {
  // A fresh reader per capture, so a scripted read sees read number 0 every time.
  FakeReader reader(*this, target);
  MeetingRead read = reader.read(budget);
  return {std::move(read.windows), read.walk};
}

}  // namespace pellora::testing
