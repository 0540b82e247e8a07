#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "recorder/cli/command.h"
#include "recorder/cli/granted_screen.h"
#include "recorder/cli/main_queue.h"
#include "recorder/cli/messages.h"
#include "recorder/cli/screen_stream_owner.h"
#include "recorder/cli/session_clock.h"
#include "recorder/cli/stop_triggers.h"
#include "recorder/screens/pixel_rect.h"
#include "recorder/screens/shot_numbering.h"

namespace pellora {

// A screenshot request read from stdin. `crop` is in the window's capture pixels, as
// reported by `w` and `h` of its screenTarget.
struct CaptureRequest {
  std::optional<PixelRect> crop;
  uint32_t window = 0;
  ShotTrigger trigger = ShotTrigger::automatic;
  bool operator==(const CaptureRequest&) const = default;
};

// A request the session refuses with "No screenshot: <reason>.".
struct BadCapture {
  std::string reason;
  bool operator==(const BadCapture&) const = default;
};

struct ScreenStopCommand {
  bool operator==(const ScreenStopCommand&) const = default;
};

using ScreenStdinCommand = std::variant<CaptureRequest, BadCapture, ScreenStopCommand>;

// One stdin line of the screen watch: nothing when it is not a command. Pure.
std::optional<ScreenStdinCommand> parseScreenStdinCommand(std::string_view line);

enum class ScreenWatchState { watching, minimised, tabNotInFront, noWindow, permissionMissing };
// "watching", "minimised", "tab_not_in_front", "no_window", "permission_missing".
std::string_view rawValue(ScreenWatchState state);

// What a watch-screen session takes from its process besides the window system.
struct WatchScreenEnvironment {
  int inputFd = STDIN_FILENO;     // where stop commands and capture requests come from
  SessionClock* clock = nullptr;  // the system's clocks when null
  ScreenSink sink = ScreenSink::output();
  // Reads the running processes again; called once before each refresh of the windows.
  std::function<void()> refreshProcesses;
  // The processes of the running applications whose application id is `app`, as the last
  // `refreshProcesses` found them (asked at every refresh and every accepted frame).
  std::function<std::unordered_set<int32_t>(const std::string& app)> processesOfApp;
  // The application id (else the name) of the running application `pid` belongs to; nothing
  // when there is no such process.
  std::function<std::optional<std::string>(int32_t pid)> appOfProcess;
  // Captures the window of --grant; without it the option changes nothing.
  GrantedStreamMaker grantedStreams;
  // A Wayland session: windows drawn on Wayland are seen only through a grant.
  bool isWaylandSession = false;
};

// The watch-screen command: keeps up to two windows of one program under capture, reports
// them (screenTarget), the watch state (screenWatch) and a grey thumbnail of every frame
// (screenFrame), and writes numbered JPEG screenshots on request, until a stop trigger.
//
// Main thread only. The refresh timer, the stop triggers, the display-lost handler and the
// stream owner hold the session weakly.
class WatchScreenSession : public ScreenWatchReceiver,
                           public std::enable_shared_from_this<WatchScreenSession> {
 public:
  static std::shared_ptr<WatchScreenSession> make(WatchScreenOptions options, ScreenSystem system,
                                                  WatchScreenEnvironment environment = {});
  ~WatchScreenSession() override;

  // Runs the main queue until the session ends; returns the exit status. Call once.
  int run();

  // The parts of `run`, for tests that drive the session without the main loop:
  // compiles the patterns, opens the screens folder and starts the refreshes. Answers the exit
  // status when the command ends right there.
  std::optional<int> begin();
  // One line of standard input that is not the stop command.
  void handleLine(const std::string& line);
  // The display connection broke: one error line, then the end with status 5.
  void displayLost();
  // The first call ends the session: timers stop, the summary is logged, the streams stop.
  void end(int exitCode);
  // Set once the streams have stopped after `end`.
  std::optional<int> finishedWith() const { return finished_; }

  // ScreenWatchReceiver
  void update(const WindowSelection& selection, std::vector<ScreenTargetWindow> windows,
              const std::set<uint32_t>& suspended, bool permission) override;
  void frame(uint32_t window, double t, const GraySample::Bytes& gray,
             const StreamFrame& latest) override;
  void suspended(uint32_t window) override;

 private:
  WatchScreenSession(WatchScreenOptions options, ScreenSystem system,
                     WatchScreenEnvironment environment);

  struct Watched {
    ScreenTargetWindow window;
    std::optional<StreamFrame> latest;
    bool isSuspended = false;
  };

  void startSystem(TitlePatterns patterns, TitlePatterns excluded);
  void startGranted();
  // Reads the processes of --app again, then the windows and the granted stream.
  void refreshWindows();
  // Lists the selected windows and the granted one, then the watch state.
  void publish();
  void hintWayland();
  std::unordered_set<int32_t> pids() const;
  void updateState();
  void capture(const CaptureRequest& request);
  void refuse(const std::string& reason);

  WatchScreenOptions options_;
  ScreenSystem system_;
  WatchScreenEnvironment environment_;
  SessionClock& clock_;
  std::optional<ShotNumbering> numbering_;
  std::unique_ptr<StopTriggers> triggers_;
  std::string app_ = "unknown";
  std::vector<Watched> watched_;
  WindowSelection selection_ = WindowSelection::noWindow();
  bool permission_ = true;
  // The stream owner's last report, merged with the granted window by `publish`.
  std::vector<ScreenTargetWindow> selectedWindows_;
  std::set<uint32_t> selectedSuspended_;
  std::shared_ptr<GrantedScreen> granted_;
  bool hintedWayland_ = false;
  std::optional<std::vector<ScreenTargetWindow>> lastTarget_;
  std::optional<ScreenWatchState> lastState_;
  std::shared_ptr<SystemScreens> screens_;
  std::unique_ptr<SessionClock::Timer> refreshTimer_;
  int64_t framesSent_ = 0;
  int64_t shotsWritten_ = 0;
  bool isStopping_ = false;
  std::optional<int> exitCode_;
  std::optional<int> finished_;
  std::unique_ptr<MainQueue::Completion> completion_;
};

}  // namespace pellora

namespace pellora {

// The watch's include and exclude patterns compiled. A text that does not compile is refused
// as a bad argument naming its option and the text; the parser leaves this check to the
// screens family, whose module carries the regular-expression engine.
std::pair<TitlePatterns, TitlePatterns> compiledTitlePatterns(const WatchScreenOptions& options);

// Runs watch-screen on this system's window system, following `options.app` with the same
// application identity watch-mic reports. Returns the exit status.
int runWatchScreen(const WatchScreenOptions& options);

}  // namespace pellora
