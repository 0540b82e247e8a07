#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "recorder/screens/granted_window.h"
#include "recorder/screens/screen_access.h"
#include "recorder/screens/shareable_windows.h"
#include "recorder/screens/system_window_list.h"
#include "recorder/screens/window_stream.h"

// Scriptable stand-ins for the window-system back end, for unit tests of the logic above it.
// Everything is single-threaded: asynchronous answers wait in a queue until the test releases
// them, so a test decides exactly when each completion runs.
namespace pellora {

// Answers with `windows` filtered by pid, like the real list.
class FakeSystemWindowList : public SystemWindowList {
 public:
  std::vector<WindowInfo> windows(const std::unordered_set<int32_t>& pids) override;

  std::vector<WindowInfo> all;  // every window of the fake desktop, in list order
  int calls = 0;
};

class FakeShareableWindows : public ShareableWindows {
 public:
  void windows(std::set<uint32_t> ids, Completion done) override;

  // Runs the oldest waiting completion with the canned answer; false when none waits.
  bool answerNext();
  size_t waiting() const { return pending_.size(); }

  std::vector<ShareableWindow> listed;  // what the service lists
  std::exception_ptr failure;           // when set, every answer is this failure
  std::vector<std::set<uint32_t>> requests;

 private:
  std::deque<std::pair<std::set<uint32_t>, Completion>> pending_;
};

class FakeScreenAccess : public ScreenAccess {
 public:
  void openDisplayConnection() override { ++connections; }
  bool isGranted() override {
    ++connections;
    return granted;
  }
  bool request() override {
    ++connections;
    ++requests;
    return granted = grantOnRequest;
  }

  bool granted = true;
  bool grantOnRequest = true;
  int connections = 0;
  int requests = 0;
};

// A stream whose start and stop wait for the test, and whose events the test delivers.
class FakeWindowStream : public WindowStream {
 public:
  FakeWindowStream(const ShareableWindow& window, int32_t intervalMs, EventHandler onEvent)
      : WindowStream(window, intervalMs), onEvent_(std::move(onEvent)) {}

  void start(std::function<void(std::exception_ptr)> done) override;
  void stop(std::function<void()> done) override;

  // Completes a waiting start with `failure` (null: started). False when no start waits.
  bool finishStart(std::exception_ptr failure = nullptr);
  // Completes a waiting stop. False when no stop waits.
  bool finishStop();
  // Delivers an event as the back end would, on the caller's (main) thread.
  void deliver(StreamEvent event) { onEvent_(std::move(event)); }

  std::vector<StreamConfiguration> configurationUpdates;
  int starts = 0;
  int stops = 0;

 protected:
  void updateConfiguration(const StreamConfiguration& configuration) override {
    configurationUpdates.push_back(configuration);
  }

 private:
  EventHandler onEvent_;
  std::function<void(std::exception_ptr)> pendingStart_;
  std::function<void()> pendingStop_;
};

// Makes FakeWindowStreams and keeps a pointer to each (valid while its owner keeps it).
class FakeWindowStreamMaker : public WindowStreamMaker {
 public:
  std::unique_ptr<WindowStream> makeStream(const ShareableWindow& window, int32_t intervalMs,
                                           WindowStream::EventHandler onEvent) override;

  std::exception_ptr failure;  // when set, making a stream throws it
  std::vector<FakeWindowStream*> made;
};

// Granted-window captures that a test drives by hand: each made capture keeps the token it was
// started with and its events; `alive` turns false when its owner destroys it.
class FakeGrantedWindowStreams {
 public:
  struct Made {
    std::string token;
    GrantedWindowEvents events;
    bool alive = true;
  };

  // The maker to hand the code under test; the records outlive the captures.
  std::function<std::unique_ptr<GrantedWindowStream>(std::string, GrantedWindowEvents)> maker() {
    return [this](std::string token, GrantedWindowEvents events) {
      made.push_back(std::make_shared<Made>(Made{std::move(token), std::move(events)}));
      return std::make_unique<Capture>(made.back());
    };
  }

  std::vector<std::shared_ptr<Made>> made;

 private:
  class Capture : public GrantedWindowStream {
   public:
    explicit Capture(std::shared_ptr<Made> made) : made_(std::move(made)) {}
    ~Capture() override { made_->alive = false; }

   private:
    std::shared_ptr<Made> made_;
  };
};

}  // namespace pellora
