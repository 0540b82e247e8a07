/*
 * Test doubles that record each call and hold asynchronous completions until the test releases
 * them, in the order the test chooses.
 */
#include "recorder/screens/testing/fake_window_system.h"

#include <utility>

namespace pellora {

std::vector<WindowInfo> FakeSystemWindowList::windows(const std::unordered_set<int32_t>& pids) {
  ++calls;
  std::vector<WindowInfo> owned;
  for (const WindowInfo& window : all) {
    if (pids.contains(window.pid)) owned.push_back(window);
  }
  return owned;
}

void FakeShareableWindows::windows(std::set<uint32_t> ids, Completion done) {
  requests.push_back(ids);
  pending_.emplace_back(std::move(ids), std::move(done));
}

bool FakeShareableWindows::answerNext() {
  if (pending_.empty()) return false;
  // Requests are answered oldest first, using the ids given at request time, filtered against
  // `listed` as it is when answered.
  auto [ids, done] = std::move(pending_.front());
  pending_.pop_front();
  if (failure) {
    done({}, failure);
  } else {
    done(keep(listed, ids), nullptr);
  }
  return true;
}

void FakeWindowStream::start(std::function<void(std::exception_ptr)> done) {
  ++starts;
  pendingStart_ = std::move(done);
}

void FakeWindowStream::stop(std::function<void()> done) {
  ++stops;
  pendingStop_ = std::move(done);
}

bool FakeWindowStream::finishStart(std::exception_ptr failure) {
  if (!pendingStart_) return false;
  // exchange empties the slot before the callback runs, so a callback that starts the stream again
  // leaves its new completion waiting.
  std::exchange(pendingStart_, nullptr)(std::move(failure));
  return true;
}

bool FakeWindowStream::finishStop() {
  if (!pendingStop_) return false;
  std::exchange(pendingStop_, nullptr)();
  return true;
}

std::unique_ptr<WindowStream> FakeWindowStreamMaker::makeStream(
    const ShareableWindow& window, int32_t intervalMs, WindowStream::EventHandler onEvent) {
  // A set failure throws before any stream exists, so `made` lists only streams actually returned.
  if (failure) std::rethrow_exception(failure);
  auto stream = std::make_unique<FakeWindowStream>(window, intervalMs, std::move(onEvent));
  made.push_back(stream.get());
  return stream;
}

}  // namespace pellora
