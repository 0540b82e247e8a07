#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "recorder/cli/command.h"
#include "recorder/cli/main_queue.h"
#include "recorder/cli/screen_stream_owner.h"
#include "recorder/cli/session_clock.h"
#include "recorder/screens/screen_access.h"
#include "recorder/screens/window_picker.h"

namespace pellora {

// The window-system services pick-and-capture uses.
struct PickerSystem {
  std::unique_ptr<WindowPicker> picker;
  std::unique_ptr<WindowScreenshots> screenshots;
  std::unique_ptr<ScreenAccess> access;
};

// What pick-and-capture takes from its process besides the window system.
struct PickAndCaptureEnvironment {
  SessionClock* clock = nullptr;  // the system's clocks when null
  ScreenSink sink = ScreenSink::output();
  // The application id (else the name) of the running application `pid` belongs to; nothing
  // when there is no such process.
  std::function<std::optional<std::string>(int32_t pid)> appOfProcess;
  // Hands an outcome to the main thread; the main queue when empty.
  std::function<void(std::function<void()>)> post;
  bool watchSignals = true;  // SIGINT and SIGTERM cancel the picker
};

// The pick-and-capture command: shows the window picker, and for the chosen window writes one
// JPEG screenshot to the caller's path (screenshot), or reports the cancel
// (screenPickCancelled) or the failure (error). Exit status 0, 5 or 6.
//
// Main thread, except `Observer::finish`, which the picker, the signal sources and the time-out
// may call from any thread: the first outcome wins under the observer's lock and is handed to
// the main thread; later ones are dropped.
class PickAndCapture : public std::enable_shared_from_this<PickAndCapture> {
 public:
  // On the continuous clock: time asleep counts.
  static constexpr std::chrono::seconds kAnswerTimeout{120};
  // A picker that cannot open because another program holds the input it needs (the key grab
  // of the global shortcut that started this command, say) is presented again every
  // kBusyRetryEvery until kBusyRetryFor after the first presentation; then the last refusal
  // is the failure.
  static constexpr std::chrono::milliseconds kBusyRetryFor{500};
  static constexpr std::chrono::milliseconds kBusyRetryEvery{50};

  struct Picked {
    PickedWindow window;
  };
  struct Cancelled {
    std::string reason;  // "the person cancelled", "signal" or "no answer"
  };
  struct Failed {
    std::exception_ptr failure;
  };
  using Outcome = std::variant<Picked, Cancelled, Failed>;

  // Registered with the picker. Holds the one-shot continuation the command waits on.
  class Observer : public WindowPicker::Observer {
   public:
    explicit Observer(std::function<void(Outcome)> continuation)
        : continuation_(std::move(continuation)) {}
    // Resumes the continuation with `outcome` if nothing did before; any thread.
    void finish(Outcome outcome);

    void pickerDidCancel() override { finish(Cancelled{"the person cancelled"}); }
    void pickerDidPick(PickedWindow window) override { finish(Picked{std::move(window)}); }
    void pickerDidFailToStart(std::exception_ptr failure) override {
      finish(Failed{std::move(failure)});
    }

   private:
    std::mutex lock_;
    std::function<void(Outcome)> continuation_;  // guarded by lock_; empty once taken
  };

  static std::shared_ptr<PickAndCapture> make(FileLocation out, PickerSystem system,
                                              PickAndCaptureEnvironment environment = {});
  ~PickAndCapture();

  // Runs the main queue until the command ends; returns the exit status. Call once.
  int run();

  // The parts of `run`, for tests that drive the command without the main loop: opens the
  // display connection, presents the picker and starts the time-out and the signal sources.
  void begin();
  // The command's observer, which every outcome reaches (the picker is given one per
  // presentation that passes its answers on); null before `begin`.
  const std::shared_ptr<Observer>& observer() const { return observer_; }
  // The display connection broke: one error line, then the end with status 5.
  void displayLost();
  // Set once the command has ended.
  std::optional<int> finishedWith() const { return finished_; }

  // The bundle identifier when present and not empty, else the application name when present
  // and not empty, else "unknown".
  static std::string appName(const std::optional<std::string>& bundleIdentifier,
                             const std::optional<std::string>& applicationName);

 private:
  PickAndCapture(FileLocation out, PickerSystem system, PickAndCaptureEnvironment environment);

  void present();
  void inputBusy(std::exception_ptr failure);
  void settle(Outcome outcome);
  std::string pickedApp(const PickedWindow& window) const;
  void capture(const PickedWindow& window);
  void write(std::optional<Image> image, std::exception_ptr failure, const std::string& app,
             const std::optional<std::string>& grant);
  void end(int status);
  void stopSignals();

  FileLocation out_;
  PickerSystem system_;
  PickAndCaptureEnvironment environment_;
  SessionClock& clock_;
  std::shared_ptr<Observer> observer_;
  std::unique_ptr<SessionClock::Timer> timeout_;
  std::unique_ptr<SessionClock::Timer> retry_;  // the next presentation after a busy refusal
  double presentedAt_ = 0;                      // uptime seconds of the first presentation
  bool waitedForInput_ = false;
  unsigned signalSources_[2] = {0, 0};
  std::optional<int> finished_;
  std::unique_ptr<MainQueue::Completion> completion_;
};

// Runs pick-and-capture on this system's window system, naming the picked window's
// application with the same identity watch-mic reports. Returns the exit status.
// `keepGrant`: asks the desktop to remember the choice (the ScreenCast portal of a Wayland
// session); a kept grant's token is printed (screenGrant) before the screenshot line.
int runPickAndCapture(const FileLocation& out, bool keepGrant = false);

}  // namespace pellora
