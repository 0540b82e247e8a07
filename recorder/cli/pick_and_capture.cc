/*
 * Implements the pick-and-capture command: it presents the window picker, waits for the first
 * outcome, and for a picked window captures one image and writes it as a JPEG. Outcomes may arrive
 * on any thread at the shared Observer. Its finish hands only the first one to the posted
 * continuation, and settle then runs on the main thread to dismiss the picker, drop the timers and
 * signal sources, and report or capture. A refusal because the input is busy bypasses the
 * observer: Presentation routes it to inputBusy, which presents the picker again until
 * kBusyRetryFor has passed. end records the status once and releases run.
 */
#include "recorder/cli/pick_and_capture.h"

#include <glib-unix.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "recorder/capture/running_apps.h"
#include "recorder/cli/messages.h"
#include "recorder/common/private_files.h"
#include "recorder/screens/jpeg_writer.h"
#include "recorder/screens/stream_failure.h"
#include "recorder/screens/system_picker.h"
#include "recorder/screens/system_screens.h"

namespace pellora {

namespace {

// The failure's text for people: its own description, else "unknown error".
std::string describe(const std::exception_ptr& failure) {
  try {
    // A null pointer skips the rethrow and reaches "unknown error", as does a thrown value that is
    // not a std::exception.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
  }
  return "unknown error";
}

// What the picker is given for one presentation: every outcome goes to the command's one
// observer, except a refusal because another program holds the input, which the command may
// answer by presenting the picker again. Any thread, like the picker's answers.
class Presentation : public WindowPicker::Observer {
 public:
  Presentation(std::shared_ptr<PickAndCapture::Observer> outcome,
               std::function<void(std::exception_ptr)> busy)
      : outcome_(std::move(outcome)), busy_(std::move(busy)) {}

  void pickerDidCancel() override { outcome_->pickerDidCancel(); }
  void pickerDidPick(PickedWindow window) override { outcome_->pickerDidPick(std::move(window)); }
  void pickerDidFailToStart(std::exception_ptr failure) override {
    // Only the input-busy refusal is diverted; every other start failure ends the command through
    // the shared observer.
    if (StreamFailure::isInputBusy(failure)) {
      // The answer may dismiss the picker, and with it this presentation, before it returns.
      const auto busy = busy_;
      busy(std::move(failure));
    } else {
      outcome_->pickerDidFailToStart(std::move(failure));
    }
  }

 private:
  const std::shared_ptr<PickAndCapture::Observer> outcome_;
  const std::function<void(std::exception_ptr)> busy_;
};

}  // namespace

void PickAndCapture::Observer::finish(Outcome outcome) {
  std::function<void(Outcome)> continuation;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    // Taking the continuation under the lock makes the first caller the only one to run it; later
    // outcomes find it empty and are dropped, and the continuation never runs while lock_ is held.
    continuation = std::exchange(continuation_, nullptr);
  }
  if (continuation) continuation(std::move(outcome));
}

std::shared_ptr<PickAndCapture> PickAndCapture::make(FileLocation out, PickerSystem system,
                                                     PickAndCaptureEnvironment environment) {
  // Uses new because the constructor is private, where std::make_shared cannot reach it; the
  // object must be owned by a shared_ptr for weak_from_this in begin and present to work.
  return std::shared_ptr<PickAndCapture>(
      new PickAndCapture(std::move(out), std::move(system), std::move(environment)));
}

PickAndCapture::PickAndCapture(FileLocation out, PickerSystem system,
                               PickAndCaptureEnvironment environment)
    : out_(std::move(out)),
      system_(std::move(system)),
      environment_(std::move(environment)),
      clock_(environment_.clock != nullptr ? *environment_.clock : SessionClock::system()) {
  // An empty post falls back to the main queue, so every later call of environment_.post has a
  // target.
  if (!environment_.post)
    environment_.post = [](std::function<void()> work) { MainQueue::post(std::move(work)); };
}

PickAndCapture::~PickAndCapture() {
  stopSignals();
  // observer_ is set only by begin, so a command that never began has presented nothing to
  // dismiss.
  if (system_.picker && observer_) system_.picker->dismiss();
}

std::string PickAndCapture::appName(const std::optional<std::string>& bundleIdentifier,
                                    const std::optional<std::string>& applicationName) {
  // Example: an empty bundle identifier with the name "Files" gives "Files"; both absent or empty
  // gives "unknown".
  if (bundleIdentifier && !bundleIdentifier->empty()) return *bundleIdentifier;
  if (applicationName && !applicationName->empty()) return *applicationName;
  return "unknown";
}

int PickAndCapture::run() {
  // The completion must exist before begin, because an outcome settled during begin calls end,
  // which finishes it.
  completion_ = std::make_unique<MainQueue::Completion>();
  begin();
  // If begin already ended the command, the status is returned without waiting on the queue.
  if (finished_) return *finished_;
  return completion_->wait();
}

void PickAndCapture::begin() {
  system_.access->openDisplayConnection();
  // The continuation only hands the outcome over: the picker may answer on a thread of its
  // own, and everything after the answer happens on the main thread.
  const std::weak_ptr<PickAndCapture> weak = weak_from_this();
  const auto post = environment_.post;
  // The continuation holds the command weakly, so an outcome posted after the command is destroyed
  // is dropped.
  observer_ = std::make_shared<Observer>([weak, post](Outcome outcome) {
    post([weak, outcome = std::move(outcome)]() mutable {
      if (const auto self = weak.lock()) self->settle(std::move(outcome));
    });
  });

  if (environment_.watchSignals) {
    const int signals[2] = {SIGINT, SIGTERM};
    for (int i = 0; i < 2; ++i) {
      // The source holds the observer weakly: a signal after the end finds nothing to do.
      auto* keep = new std::weak_ptr<Observer>(observer_);
      signalSources_[i] = g_unix_signal_add_full(
          G_PRIORITY_DEFAULT, signals[i],
          [](gpointer data) -> gboolean {
            if (const auto observer = static_cast<std::weak_ptr<Observer>*>(data)->lock()) {
              observer->finish(Cancelled{"signal"});
            }
            // The watch stays installed; a second signal reaches finish after the continuation was
            // taken and does nothing.
            return G_SOURCE_CONTINUE;
          },
          keep, [](gpointer data) { delete static_cast<std::weak_ptr<Observer>*>(data); });
    }
  }

  const std::weak_ptr<Observer> observer = observer_;
  // The time-out holds only the observer weakly and ends the wait as a cancel with "no answer",
  // like any other outcome.
  timeout_ = clock_.afterContinuous(kAnswerTimeout, [observer] {
    if (const auto self = observer.lock()) self->finish(Cancelled{"no answer"});
  });
  // presentedAt_ is set once, before the first presentation, so the busy-retry window counts from
  // it and not from each retry.
  presentedAt_ = clock_.uptimeSeconds();
  present();
}

void PickAndCapture::present() {
  const std::weak_ptr<PickAndCapture> weak = weak_from_this();
  const auto post = environment_.post;
  system_.picker->present(
      std::make_shared<Presentation>(observer_, [weak, post](std::exception_ptr failure) {
        // The busy refusal is posted to the main thread like the outcomes, since inputBusy reads
        // and changes the retry state there.
        post([weak, failure] {
          if (const auto self = weak.lock()) self->inputBusy(failure);
        });
      }));
}

void PickAndCapture::inputBusy(std::exception_ptr failure) {
  // An outcome (a signal, the time-out, a lost display) may have come first.
  if (finished_ || !timeout_) return;
  // Whole milliseconds: seconds as doubles need not add up exactly.
  const std::chrono::milliseconds waited{
      std::llround((clock_.uptimeSeconds() - presentedAt_) * 1e3)};
  // Example: presented at 10.000 s and refused at 10.520 s, the wait rounds to 520 ms, which is at
  // least 500 ms, so this refusal becomes the failure.
  if (waited >= kBusyRetryFor) {
    observer_->pickerDidFailToStart(std::move(failure));
    return;
  }
  // Only the first busy refusal is logged; later retries stay quiet.
  if (!waitedForInput_) {
    waitedForInput_ = true;
    environment_.sink.log("pick-and-capture: " + describe(failure) + "; trying again");
  }
  // The refused presentation is dismissed before the next one is scheduled kBusyRetryEvery later.
  system_.picker->dismiss();
  const std::weak_ptr<PickAndCapture> weak = weak_from_this();
  // The retry holds the command weakly; settle and displayLost reset retry_, and a cleared
  // timeout_ makes inputBusy stop retrying.
  retry_ = clock_.after(kBusyRetryEvery, [weak] {
    if (const auto self = weak.lock()) self->present();
  });
}

void PickAndCapture::stopSignals() {
  bool watched = false;
  for (unsigned& id : signalSources_) {
    // Zeroing each id turns a second call into a no-op, since settle, displayLost and the
    // destructor may each call this.
    if (id != 0) g_source_remove(id);
    watched = watched || id != 0;
    id = 0;
  }
  // Removing GLib's last watch of a signal restores its default action; the process keeps
  // ignoring both until it exits.
  if (watched) {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
  }
}

void PickAndCapture::settle(Outcome outcome) {
  if (finished_) return;  // the display went away first
  stopSignals();
  // Clearing timeout_ also makes inputBusy's !timeout_ check refuse any busy refusal that is still
  // posted.
  timeout_.reset();
  retry_.reset();
  system_.picker->dismiss();

  if (const auto* cancelled = std::get_if<Cancelled>(&outcome)) {
    environment_.sink.log("pick-and-capture: cancelled (" + cancelled->reason + ")");
    environment_.sink.emit(ScreenPickCancelledMessage{});
    return end(0);
  }
  if (const auto* failed = std::get_if<Failed>(&outcome)) {
    environment_.sink.emit(ErrorMessage{
        "capture_failed",
        "Recording failed: the window picker did not open (" + describe(failed->failure) + ")."});
    return end(5);
  }
  // Only Picked is left, so std::get cannot throw here.
  capture(std::get<Picked>(outcome).window);
}

std::string PickAndCapture::pickedApp(const PickedWindow& window) const {
  // The process lookup comes first so the application is named the way watch-mic names it; an
  // empty or missing answer falls back to the picker's own identifiers.
  if (window.pid && environment_.appOfProcess) {
    if (std::optional<std::string> app = environment_.appOfProcess(*window.pid);
        app && !app->empty()) {
      return *app;
    }
  }
  return appName(window.bundleIdentifier, window.applicationName);
}

void PickAndCapture::capture(const PickedWindow& window) {
  const std::string app = pickedApp(window);
  const std::weak_ptr<PickAndCapture> weak = weak_from_this();
  // The callback may run after the command is gone, so it holds the command weakly and copies app
  // and the restore token rather than referring to window.
  system_.screenshots->captureImage(window, screenshotConfiguration(window),
                                    [weak, app, grant = window.restoreToken](
                                        std::optional<Image> image, std::exception_ptr failure) {
                                      if (const auto self = weak.lock())
                                        self->write(std::move(image), failure, app, grant);
                                    });
}

void PickAndCapture::write(std::optional<Image> image, std::exception_ptr failure,
                           const std::string& app, const std::optional<std::string>& grant) {
  // A display loss that ended the command while the capture was in flight wins, and the late image
  // is ignored.
  if (finished_) return;
  // The grant is the desktop's, whatever becomes of the file: a caller that keeps it can
  // watch the window later.
  if (grant) environment_.sink.emit(ScreenGrantMessage{clock_.uptimeSeconds(), *grant});
  if (failure || !image) {
    environment_.sink.emit(ErrorMessage{
        "capture_failed",
        "Recording failed: the picked window could not be captured (" + describe(failure) + ")."});
    return end(5);
  }
  // The timestamp is taken when the image arrives, before the folder and the file are written.
  const double t = clock_.uptimeSeconds();
  // Every file failure emits file_io_failed with the path and ends with status 6; capture failures
  // end with 5.
  const auto fileFailed = [&](const std::string& description) {
    environment_.sink.emit(
        ErrorMessage{"file_io_failed",
                     "Couldn't write the recording: " + out_.string() + ": " + description + "."});
    end(6);
  };
  // A bare file name has an empty parent path, so folder creation is skipped.
  if (const std::filesystem::path folder = out_.parent_path(); !folder.empty()) {
    if (const std::error_code error = createPrivateFolders(folder)) {
      return fileFailed(error.message());
    }
  }
  JpegWriter::Written written;
  try {
    written = JpegWriter::writeShot(*image, out_);
  } catch (const std::exception& error) {
    return fileFailed(error.what());
  }
  environment_.sink.emit(ScreenshotMessage{t, out_.string(), written.width, written.height,
                                           written.bytes, ShotTrigger::manual, app});
  end(0);
}

void PickAndCapture::displayLost() {
  if (finished_) return;
  stopSignals();
  timeout_.reset();
  retry_.reset();
  // observer_ is null before begin; then nothing was presented, so nothing is dismissed.
  if (observer_) system_.picker->dismiss();
  environment_.sink.emit(
      ErrorMessage{"capture_failed", "Recording failed: the display connection was lost."});
  end(5);
}

void PickAndCapture::end(int status) {
  // The first end wins: finished_ blocks later calls, and settle, write and displayLost each check
  // it first.
  if (finished_) return;
  finished_ = status;
  if (completion_) completion_->finish(status);
}

int runPickAndCapture(const FileLocation& out, bool keepGrant) {
  // apps is shared into the lookup, so the running-apps list lives as long as the environment that
  // holds the lookup.
  auto apps = std::make_shared<RunningApps>();
  PickAndCaptureEnvironment environment;
  environment.appOfProcess = [apps](int32_t pid) { return apps->appOf(pid); };
  auto command =
      PickAndCapture::make(out,
                           PickerSystem{makeSystemWindowPicker({keepGrant}),
                                        makeSystemWindowScreenshots(), makeSystemScreenAccess()},
                           std::move(environment));
  const std::weak_ptr<PickAndCapture> weak = command;
  // The display-lost handler holds the command weakly and is cleared once run returns, so a loss
  // reported after that finds nothing.
  onDisplayLost([weak] {
    if (const auto self = weak.lock()) self->displayLost();
  });
  const int status = command->run();
  onDisplayLost({});
  return status;
}

}  // namespace pellora
