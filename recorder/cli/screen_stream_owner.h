#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "recorder/cli/messages.h"
#include "recorder/cli/output.h"
#include "recorder/cli/session_clock.h"
#include "recorder/cli/session_messages.h"
#include "recorder/screens/gray_sample.h"
#include "recorder/screens/retry_schedule.h"
#include "recorder/screens/screen_access.h"
#include "recorder/screens/shareable_windows.h"
#include "recorder/screens/system_window_list.h"
#include "recorder/screens/title_patterns.h"
#include "recorder/screens/window_finder.h"
#include "recorder/screens/window_stream.h"

namespace pellora {

// Where the screen watch writes: protocol lines and diagnostic lines. Output's by default;
// tests collect them.
struct ScreenSink {
  std::function<void(std::string_view type, std::string line)> write;
  std::function<void(std::string_view text)> log;

  static ScreenSink output();

  template <RecorderMessage M>
  void emit(const M& message) const {
    std::string text;
    try {
      text = Output::line(message);
    } catch (const std::exception& error) {
      log("could not write " + std::string(M::type) + ": " + error.what());
      return;
    }
    write(M::type, std::move(text));
  }
};

// The window-system services the screen watch uses.
struct ScreenSystem {
  std::unique_ptr<SystemWindowList> windowList;
  std::unique_ptr<ShareableWindows> shareable;
  std::unique_ptr<WindowStreamMaker> streams;
  std::unique_ptr<ScreenAccess> access;
};

using ScreenTargetWindow = ScreenTargetMessage::Window;

// What the stream owner tells its session. Main thread.
class ScreenWatchReceiver {
 public:
  virtual ~ScreenWatchReceiver() = default;
  // The selection of the last refresh, the selected windows that have a running stream (in
  // selection order, with the streams' capture sizes), those of them whose stream is
  // suspended now (also when that was reported before the window was first listed), and
  // whether capture is allowed.
  virtual void update(const WindowSelection& selection, std::vector<ScreenTargetWindow> windows,
                      const std::set<uint32_t>& suspended, bool permission) = 0;
  virtual void frame(uint32_t window, double t, const GraySample::Bytes& gray,
                     const StreamFrame& latest) = 0;
  virtual void suspended(uint32_t window) = 0;
};

// Keeps exactly the selected windows of the watched program under capture: on every refresh
// it reads the window list, applies the selection rule, starts, resizes and stops streams,
// backs off from windows that fail (2, 4, 8, then 10 s; a warning only on the first failure of
// a run), turns frames into grey thumbnails and reports to the session.
//
// Main thread only. Stream handlers and pending completions hold this object weakly; it holds
// its session weakly. Streams that were stopped are kept until their stop has completed.
class SystemScreens : public std::enable_shared_from_this<SystemScreens> {
 public:
  using Pids = std::function<std::unordered_set<int32_t>()>;

  static std::shared_ptr<SystemScreens> make(Pids pids, TitlePatterns patterns,
                                             TitlePatterns excluded, int64_t intervalMs,
                                             ScreenSystem& system, SessionClock& clock,
                                             std::weak_ptr<ScreenWatchReceiver> session,
                                             ScreenSink sink);
  ~SystemScreens();

  // One refresh cycle; synchronous.
  void refresh();
  // Stops every stream in turn; `done` runs once all have stopped. Later refreshes, start
  // completions and stream events do nothing.
  void stopAll(std::function<void()> done);

  size_t runningStreams() const { return streams_.size(); }
  const RetrySchedule& retries() const { return retries_; }

 private:
  SystemScreens(Pids pids, TitlePatterns patterns, TitlePatterns excluded, int64_t intervalMs,
                ScreenSystem& system, SessionClock& clock,
                std::weak_ptr<ScreenWatchReceiver> session, ScreenSink sink);

  std::vector<WindowInfo> readWindows(const std::unordered_set<int32_t>& pids);
  WindowSelection select(const std::vector<WindowInfo>& windows,
                         const std::unordered_set<int32_t>& pids) const;
  bool keepsFrame(uint32_t number);
  bool hasClosed(uint32_t number);

  void start(std::set<uint32_t> ids);
  void startEach(std::vector<uint32_t> ids, size_t next, ShareableWindows::Windows windows);
  // What is known of one stream beyond its frames; its event handler keeps it up to date,
  // also before the stream is listed.
  struct StreamState {
    bool suspended = false;
  };

  void receive(StreamEvent event, uint32_t number, const std::shared_ptr<StreamState>& state);
  void lost(std::exception_ptr failure, std::optional<uint32_t> window);
  void stopInBackground(std::unique_ptr<WindowStream> stream);
  void stopEach(std::vector<std::unique_ptr<WindowStream>> streams, std::function<void()> done);
  void stopNext(std::shared_ptr<std::vector<std::unique_ptr<WindowStream>>> rest,
                std::function<void()> done);
  void dropFinished();

  Pids pids_;
  TitlePatterns patterns_;
  TitlePatterns excluded_;
  int64_t intervalMs_;
  ScreenSystem& system_;
  SessionClock& clock_;
  std::weak_ptr<ScreenWatchReceiver> session_;
  ScreenSink sink_;

  std::map<uint32_t, std::unique_ptr<WindowStream>> streams_;
  std::map<uint32_t, std::shared_ptr<StreamState>> states_;  // of the streams in streams_
  RetrySchedule retries_;
  bool permissionLost_ = false;
  bool isStarting_ = false;
  bool isStopped_ = false;

  // Streams taken out of service, kept alive until their stop completed (or, for streams the
  // back end stopped itself, until the next refresh), so none is destroyed inside its own call.
  struct Retired {
    std::unique_ptr<WindowStream> stream;
    bool finished = false;
  };
  std::vector<std::shared_ptr<Retired>> retired_;
};

}  // namespace pellora
