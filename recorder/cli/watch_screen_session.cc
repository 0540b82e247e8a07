/*
 * Runs the watch-screen command: it tracks which windows are watched, reports their target list,
 * watch state and sampled frames, and writes screenshots when standard input asks for one. run
 * calls begin, which compiles the title patterns, opens the file numbering for outDir, starts the
 * optional granted window and SystemScreens, refreshes once, and starts a repeating refresh. After
 * that, stop triggers send stop events to end and each input line to handleLine. update, frame and
 * suspended take in window selections, stream frames and suspensions. publish merges the selected
 * windows with the granted one, sends the target list when it changes, and updateState sends the
 * state when it changes. end stops refreshing and the granted capture, logs counts, and finishes
 * once the screens have stopped all streams.
 */
#include "recorder/cli/watch_screen_session.h"

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <tuple>

#include "recorder/capture/running_apps.h"
#include "recorder/cli/recorder_failure.h"
#include "recorder/screens/granted_window.h"
#include "recorder/screens/jpeg_writer.h"
#include "recorder/screens/system_screens.h"

namespace pellora {

namespace {

// Spaces and tabs only; other white space is the JSON reader's business.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A crop member: a JSON number (not a boolean) below 1 000 000 in magnitude, rounded to the
// nearest whole number with halves away from zero.
std::optional<int32_t> cropNumber(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // The comparison is negated so that a NaN is refused along with out-of-range values. The bound
  // also keeps the rounded value inside int32.
  if (!(std::fabs(value) < 1'000'000)) return std::nullopt;
  // Example: 12.4 gives 12; -2.5 gives -3.
  return static_cast<int32_t>(std::round(value));
}

std::optional<PixelRect> cropOf(const nlohmann::json& crop) {
  if (!crop.is_object()) return std::nullopt;
  const auto x = cropNumber(crop, "x");
  const auto y = cropNumber(crop, "y");
  const auto w = cropNumber(crop, "w");
  const auto h = cropNumber(crop, "h");
  // All four members must be present, the origin not negative and the size positive. Example:
  // {"x":0,"y":0,"w":0,"h":5} is refused.
  if (!x || !y || !w || !h || *x < 0 || *y < 0 || *w <= 0 || *h <= 0) return std::nullopt;
  return PixelRect::makeXYWH(*x, *y, *w, *h);
}

// A window id may arrive as an unsigned, signed or floating JSON number; it is accepted only if it
// is a whole number within 0..UINT32_MAX.
std::optional<uint32_t> windowNumber(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number <= UINT32_MAX) return static_cast<uint32_t>(number);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<int64_t>();
    if (number >= 0 && number <= int64_t(UINT32_MAX)) return static_cast<uint32_t>(number);
    return std::nullopt;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Only whole floats pass. Example: 7.0 gives 7 and 7.5 is refused; -0.0 passes the > -1 test
    // and becomes 0.
    if (number == std::floor(number) && number > -1 && number < 4294967296.0) {
      return static_cast<uint32_t>(number);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ScreenStdinCommand> parseScreenStdinCommand(std::string_view line) {
  // With exceptions turned off, malformed JSON parses to a discarded value. That is not an object,
  // so the line counts as unrecognised.
  const auto json = nlohmann::json::parse(trimBlanks(line), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto cmd = json.find("cmd");
  if (cmd == json.end() || !cmd->is_string()) return std::nullopt;
  const std::string& word = cmd->get_ref<const std::string&>();
  // A stop needs no other members. Any other word than capture makes the line unrecognised rather
  // than a bad capture.
  if (word == "stop") return ScreenStopCommand{};
  if (word != "capture") return std::nullopt;

  CaptureRequest request;
  // A missing or null crop means the whole content. A crop that is present but invalid is refused
  // before the window is checked.
  if (const auto crop = json.find("crop"); crop != json.end() && !crop->is_null()) {
    request.crop = cropOf(*crop);
    if (!request.crop) return BadCapture{"the crop is not a rectangle inside the window"};
  }
  const auto window = json.find("window");
  // From here on every problem is a BadCapture with a reason, which the session reports as a
  // warning.
  if (window == json.end() || window->is_null()) return BadCapture{"the capture names no window"};
  const std::optional<uint32_t> number = windowNumber(*window);
  if (!number) return BadCapture{"the window is not a window id"};
  request.window = *number;
  const auto trigger = json.find("trigger");
  if (trigger == json.end() || trigger->is_null()) {
    return BadCapture{"the capture names no trigger"};
  }
  // A trigger that is not a string is refused the same way as an unknown word.
  const std::optional<ShotTrigger> parsed =
      trigger->is_string() ? shotTriggerFromRaw(trigger->get_ref<const std::string&>())
                           : std::nullopt;
  if (!parsed) return BadCapture{"the trigger is neither auto nor manual"};
  request.trigger = *parsed;
  return request;
}

// These are the state names written in watch messages.
std::string_view rawValue(ScreenWatchState state) {
  switch (state) {
    case ScreenWatchState::watching:
      return "watching";
    case ScreenWatchState::minimised:
      return "minimised";
    case ScreenWatchState::tabNotInFront:
      return "tab_not_in_front";
    case ScreenWatchState::noWindow:
      return "no_window";
    case ScreenWatchState::permissionMissing:
      return "permission_missing";
  }
  // Reached only for a value outside the enumerators; it gives an empty name.
  return {};
}

std::shared_ptr<WatchScreenSession> WatchScreenSession::make(WatchScreenOptions options,
                                                             ScreenSystem system,
                                                             WatchScreenEnvironment environment) {
  return std::shared_ptr<WatchScreenSession>(
      new WatchScreenSession(std::move(options), std::move(system), std::move(environment)));
}

WatchScreenSession::WatchScreenSession(WatchScreenOptions options, ScreenSystem system,
                                       WatchScreenEnvironment environment)
    : options_(std::move(options)),
      system_(std::move(system)),
      environment_(std::move(environment)),
      clock_(environment_.clock != nullptr ? *environment_.clock : SessionClock::system()) {}

WatchScreenSession::~WatchScreenSession() = default;

// The stop triggers start only after a successful begin, so a failed start never reads standard
// input.
int WatchScreenSession::run() {
  if (const std::optional<int> status = begin()) return *status;
  completion_ = std::make_unique<MainQueue::Completion>();
  const std::weak_ptr<WatchScreenSession> weak = weak_from_this();
  triggers_ = std::make_unique<StopTriggers>(
      [weak](StopReason) {
        if (const auto self = weak.lock()) self->end(0);
      },
      [weak](const std::string& line) {
        if (const auto self = weak.lock()) self->handleLine(line);
      });
  triggers_->start(environment_.inputFd);
  // If end finished during begin, before completion_ existed, its status is only in finished_, so
  // it is returned at once.
  if (finished_) return *finished_;
  return completion_->wait();
}

std::optional<int> WatchScreenSession::begin() {
  // The failure is rethrown so reportOfCurrentException, which reads the exception in flight, can
  // build the report.
  const auto fail = [this](const RecorderFailure& failure) {
    try {
      throw failure;
    } catch (...) {
      const FailureReport report = reportOfCurrentException();
      environment_.sink.emit(ErrorMessage{report.code, report.message});
      return report.exitStatus;
    }
  };
  TitlePatterns patterns;
  TitlePatterns excluded;
  try {
    // The patterns are compiled again here, so a session made directly still refuses a bad pattern
    // as a bad argument.
    std::tie(patterns, excluded) = compiledTitlePatterns(options_);
  } catch (const RecorderFailure& failure) {
    return fail(failure);
  }
  try {
    // A numbering error for outDir becomes a file-I/O failure with the path in its message, before
    // anything is started.
    numbering_.emplace(options_.outDir);
  } catch (const std::exception& error) {
    return fail(RecorderFailure::fileIOFailed(options_.outDir.string() + ": " + error.what()));
  }
  startSystem(std::move(patterns), std::move(excluded));
  return std::nullopt;
}

std::unordered_set<int32_t> WatchScreenSession::pids() const {
  // The result is the union of the explicit pids and the named app's current processes; merge
  // skips pids already present.
  std::unordered_set<int32_t> pids(options_.pids.begin(), options_.pids.end());
  if (options_.app && environment_.processesOfApp) {
    pids.merge(environment_.processesOfApp(*options_.app));
  }
  return pids;
}

void WatchScreenSession::startSystem(TitlePatterns patterns, TitlePatterns excluded) {
  // The app name comes from the option; otherwise it comes from the first explicit pid whose app
  // can be found. It stays unchanged when none can.
  if (options_.app) {
    app_ = *options_.app;
  } else if (environment_.appOfProcess) {
    for (int32_t pid : options_.pids) {
      if (std::optional<std::string> app = environment_.appOfProcess(pid)) {
        app_ = std::move(*app);
        break;
      }
    }
  }
  const std::weak_ptr<WatchScreenSession> weak = weak_from_this();
  screens_ = SystemScreens::make(
      [weak]() -> std::unordered_set<int32_t> {
        // Once the session is gone, the screens see an empty pid set.
        if (const auto self = weak.lock()) return self->pids();
        return {};
      },
      std::move(patterns), std::move(excluded), options_.intervalMs, system_, clock_, weak,
      environment_.sink);
  // The granted capture is started before the first refresh, which refreshes it ahead of the
  // screens.
  startGranted();
  refreshWindows();
  refreshTimer_ = clock_.every(std::chrono::milliseconds(options_.intervalMs), [weak] {
    const auto self = weak.lock();
    // isStopping_ is checked as well, so a tick that fires after end does nothing.
    if (!self || self->isStopping_) return;
    self->refreshWindows();
  });
}

void WatchScreenSession::refreshWindows() {
  // The running-app list is refreshed only when an app is named, because only then does pids() ask
  // it for processes.
  if (options_.app && environment_.refreshProcesses) environment_.refreshProcesses();
  // The granted window's capture first: the windows' report that follows knows it is starting.
  if (granted_) granted_->refresh();
  screens_->refresh();
}

void WatchScreenSession::startGranted() {
  if (!options_.grant) return;
  const std::weak_ptr<WatchScreenSession> weak = weak_from_this();
  granted_ = GrantedScreen::make(*options_.grant, environment_.grantedStreams, options_.intervalMs,
                                 clock_, weak, environment_.sink);
  granted_->changed = [weak] {
    // A change of the granted window republishes the merged list, except after end.
    if (const auto self = weak.lock(); self && !self->isStopping_) self->publish();
  };
}

void WatchScreenSession::update(const WindowSelection& selection,
                                std::vector<ScreenTargetWindow> windows,
                                const std::set<uint32_t>& suspended, bool permission) {
  // The selection is stored before hintWayland and publish, which both read it.
  selection_ = selection;
  permission_ = permission;
  selectedWindows_ = std::move(windows);
  selectedSuspended_ = suspended;
  hintWayland();
  publish();
}

void WatchScreenSession::publish() {
  // Copies are used so the stored selection never contains the granted window, which is appended
  // afresh on each publish.
  std::vector<ScreenTargetWindow> windows = selectedWindows_;
  std::set<uint32_t> suspended = selectedSuspended_;
  const std::optional<ScreenTargetWindow> granted = granted_ ? granted_->target() : std::nullopt;
  if (granted) {
    windows.push_back(*granted);
    if (granted_->isSuspended()) suspended.insert(granted->id);
  }
  std::vector<Watched> watched;
  for (const ScreenTargetWindow& window : windows) {
    // A window listed for the first time takes its stream's state as it is now: one minimised
    // before the watch began is not "watching".
    Watched entry{window, std::nullopt, suspended.contains(window.id)};
    // The previous frame of a window with the same id carries over; its suspension comes from the
    // current set.
    for (Watched& previous : watched_) {
      if (previous.window.id == window.id) entry.latest = std::move(previous.latest);
    }
    watched.push_back(std::move(entry));
  }
  watched_ = std::move(watched);

  // While streams are still starting the selection may name windows with no target yet; while
  // the granted window's first capture starts, an empty list would only say it is missing.
  const bool grantStarting = granted_ && granted_->isFirstStarting();
  // A granted target always allows sending. Otherwise sending needs permission, must not be an
  // empty list while the grant's first capture starts, and, for a windows selection, needs at
  // least one selected target. Example: a windows selection whose streams have no targets yet
  // sends nothing.
  const bool maySend =
      granted.has_value() ||
      (permission_ && !(grantStarting && windows.empty()) &&
       (selection_.kind != WindowSelection::Kind::windows || !selectedWindows_.empty()));
  // The first list is always sent; after that only a list that differs from the last one sent.
  if (maySend && (!lastTarget_ || *lastTarget_ != windows)) {
    lastTarget_ = windows;
    environment_.sink.emit(ScreenTargetMessage{clock_.uptimeSeconds(), app_, std::move(windows)});
  }
  updateState();
}

void WatchScreenSession::hintWayland() {
  // The hint is given at most once, only on Wayland without a grant, when nothing is selected and
  // a window list exists.
  if (hintedWayland_ || !environment_.isWaylandSession || options_.grant ||
      selection_.kind != WindowSelection::Kind::noWindow || !system_.windowList) {
    return;
  }
  std::vector<WindowInfo> windows;
  try {
    windows = system_.windowList->windows(pids());
  } catch (const std::exception&) {
    // A failing window list just skips the hint; a later update tries again.
    return;
  }
  // Windows visible to the list mean the program is not invisible to it, so no hint is given and
  // the check can run again later.
  if (!windows.empty()) return;
  hintedWayland_ = true;
  environment_.sink.log(
      "watch-screen: this program draws on Wayland; pass a grant from pick-and-capture "
      "--keep-grant");
}

void WatchScreenSession::updateState() {
  const bool chosen = selection_.kind == WindowSelection::Kind::windows;
  if (chosen && watched_.empty()) return;  // the first streams are still starting
  // Nothing is watched yet, but the granted window may be listed at its first frame.
  if (watched_.empty() && granted_ && granted_->isFirstStarting()) return;
  // A listed granted window decides the state by itself: watching if any watched window is not
  // suspended, minimised otherwise.
  const bool grantListed = std::any_of(watched_.begin(), watched_.end(), [](const Watched& w) {
    return w.window.id == kGrantedWindowID;
  });
  const bool grantRefused = granted_ && granted_->isRefused();
  ScreenWatchState state;
  if (grantListed) {
    const bool anyLive = std::any_of(watched_.begin(), watched_.end(),
                                     [](const Watched& w) { return !w.isSuspended; });
    state = anyLive ? ScreenWatchState::watching : ScreenWatchState::minimised;
  } else if (!permission_ || (grantRefused && !chosen)) {
    // A refused grant leaves the selected windows watched; with none, nothing can be.
    state = ScreenWatchState::permissionMissing;
  } else if (selection_.kind == WindowSelection::Kind::noWindow) {
    state = ScreenWatchState::noWindow;
  } else if (selection_.kind == WindowSelection::Kind::tabNotInFront) {
    state = ScreenWatchState::tabNotInFront;
  } else {
    const bool anyLive = std::any_of(watched_.begin(), watched_.end(),
                                     [](const Watched& w) { return !w.isSuspended; });
    state = anyLive ? ScreenWatchState::watching : ScreenWatchState::minimised;
  }
  // The state is sent only when it differs from the last one sent.
  if (lastState_ == state) return;
  lastState_ = state;
  environment_.sink.emit(ScreenWatchMessage{clock_.uptimeSeconds(), std::string(rawValue(state))});
}

void WatchScreenSession::frame(uint32_t window, double t, const GraySample::Bytes& gray,
                               const StreamFrame& latest) {
  if (isStopping_) return;
  const auto entry = std::find_if(watched_.begin(), watched_.end(),
                                  [&](const Watched& w) { return w.window.id == window; });
  if (entry == watched_.end()) return;  // started, but not reported yet
  // The frame is kept for capture, and a frame marks the window as no longer suspended.
  entry->latest = latest;
  entry->isSuspended = false;
  // The state is updated before the frame is sent, so a changed state line comes ahead of the
  // frame.
  updateState();
  environment_.sink.emit(ScreenFrameMessage{t, window, GraySample::width, GraySample::height,
                                            GraySample::base64(gray)});
  ++framesSent_;
}

void WatchScreenSession::suspended(uint32_t window) {
  const auto entry = std::find_if(watched_.begin(), watched_.end(),
                                  [&](const Watched& w) { return w.window.id == window; });
  if (entry == watched_.end()) return;
  // Dropping the frame makes a capture of a suspended window refused as having no current frame.
  entry->latest.reset();
  entry->isSuspended = true;
  updateState();
}

void WatchScreenSession::handleLine(const std::string& line) {
  if (isStopping_) return;
  const std::optional<ScreenStdinCommand> command = parseScreenStdinCommand(line);
  // Unparsed lines are only logged; BadCapture gets a warning; the remaining alternative, a stop,
  // ends with status 0.
  if (!command) {
    environment_.sink.log("watch-screen: ignored stdin line");
  } else if (const auto* request = std::get_if<CaptureRequest>(&*command)) {
    capture(*request);
  } else if (const auto* bad = std::get_if<BadCapture>(&*command)) {
    refuse(bad->reason);
  } else {
    end(0);
  }
}

void WatchScreenSession::refuse(const std::string& reason) {
  // Refusals are warnings; the watch continues.
  environment_.sink.emit(
      WarningMessage{"screen_capture_failed", "No screenshot: " + reason + ".", std::nullopt});
}

void WatchScreenSession::capture(const CaptureRequest& request) {
  const auto entry = std::find_if(watched_.begin(), watched_.end(),
                                  [&](const Watched& w) { return w.window.id == request.window; });
  if (entry == watched_.end()) return refuse("that window is not watched");
  // A capture needs both a kept frame and its pixel buffer.
  if (!entry->latest || !entry->latest->buffer) {
    return refuse("that window has no current frame");
  }
  const StreamFrame& frame = *entry->latest;
  const PixelRect content = frame.content;
  PixelRect rect = content;
  if (request.crop) {
    // The crop is given in the window's size and scaled to the content's pixel size, then moved by
    // the content origin and clamped inside the content.
    PixelRect scaled = request.crop->scaled(int32_t(entry->window.w), int32_t(entry->window.h),
                                            content.width, content.height);
    // Sums in 64 bits: a crop near the int32 limit must not wrap into the window.
    scaled.x = int32_t(std::clamp<int64_t>(int64_t(scaled.x) + content.x, INT32_MIN, INT32_MAX));
    scaled.y = int32_t(std::clamp<int64_t>(int64_t(scaled.y) + content.y, INT32_MIN, INT32_MAX));
    rect = scaled.clamped(content);
  }
  // No image means the clamped rectangle held nothing to encode.
  std::optional<Image> image = JpegWriter::image(*frame.buffer, rect);
  if (!image) return refuse("the crop is outside the window");

  std::optional<std::filesystem::path> path;
  try {
    // Without numbering, path stays empty and the refusal says no free name is left.
    path = numbering_ ? numbering_->next() : std::nullopt;
  } catch (const std::exception& error) {
    return refuse(std::string("the file could not be written (") + error.what() + ")");
  }
  if (!path) return refuse("the screens folder has no free name left");
  JpegWriter::Written written;
  try {
    written = JpegWriter::writeShot(*image, *path);
  } catch (const std::exception& error) {
    return refuse(std::string("the file could not be written (") + error.what() + ")");
  }
  // A shot is counted only once the file has been written.
  ++shotsWritten_;
  environment_.sink.emit(ScreenshotMessage{frame.t, path->string(), written.width, written.height,
                                           written.bytes, request.trigger, app_});
}

void WatchScreenSession::displayLost() {
  if (isStopping_) return;
  // A lost display ends the watch with a capture_failed error and status 5.
  environment_.sink.emit(
      ErrorMessage{"capture_failed", "Recording failed: the display connection was lost."});
  end(5);
}

void WatchScreenSession::end(int exitCode) {
  if (isStopping_) return;
  isStopping_ = true;
  exitCode_ = exitCode;
  // Refreshing stops first, so no new refresh starts while the streams shut down.
  refreshTimer_.reset();
  if (granted_) granted_->stop();
  environment_.sink.log("watch-screen: " + std::to_string(framesSent_) + " frames, " +
                        std::to_string(shotsWritten_) + " screenshots");
  const std::weak_ptr<WatchScreenSession> weak = weak_from_this();
  // The finish records the status and completes run's wait. It holds the session weakly, so it
  // does nothing once the session is gone.
  const auto finish = [weak, exitCode] {
    const auto self = weak.lock();
    if (!self) return;
    self->finished_ = exitCode;
    if (self->completion_) self->completion_->finish(exitCode);
  };
  // Without screens there are no streams to wait for, so the watch finishes at once.
  if (screens_) {
    screens_->stopAll(finish);
  } else {
    finish();
  }
}

}  // namespace pellora

namespace pellora {

std::pair<TitlePatterns, TitlePatterns> compiledTitlePatterns(const WatchScreenOptions& options) {
  std::pair<TitlePatterns, TitlePatterns> compiled;
  try {
    // Each list is compiled on its own, so the error names the option whose pattern failed.
    compiled.first = TitlePatterns(options.titlePatterns);
  } catch (const TitlePatterns::Invalid& invalid) {
    throw RecorderFailure::badArguments("--title-pattern " + invalid.pattern() +
                                        " is not a regular expression");
  }
  try {
    compiled.second = TitlePatterns(options.excludeTitlePatterns);
  } catch (const TitlePatterns::Invalid& invalid) {
    throw RecorderFailure::badArguments("--exclude-title-pattern " + invalid.pattern() +
                                        " is not a regular expression");
  }
  return compiled;
}

int runWatchScreen(const WatchScreenOptions& options) {
  // A pattern that does not compile is a bad argument like any other: refused before the
  // window system is reached, with nothing started.
  compiledTitlePatterns(options);
  // One running-app list is shared by the three process callbacks, so a refresh is seen by both
  // lookups.
  auto apps = std::make_shared<RunningApps>();
  WatchScreenEnvironment environment;
  environment.refreshProcesses = [apps] { apps->refresh(); };
  environment.processesOfApp = [apps](const std::string& app) { return apps->processesOf(app); };
  environment.appOfProcess = [apps](int32_t pid) { return apps->appOf(pid); };
  environment.grantedStreams = makeSystemGrantedWindowStream;
  environment.isWaylandSession = isWaylandSession();
  auto session = WatchScreenSession::make(
      options,
      ScreenSystem{makeSystemWindowList(), makeSystemShareableWindows(),
                   makeSystemWindowStreamMaker(), makeSystemScreenAccess()},
      std::move(environment));
  // The display-lost hook holds the session weakly and is cleared once run returns.
  const std::weak_ptr<WatchScreenSession> weak = session;
  onDisplayLost([weak] {
    if (const auto self = weak.lock()) self->displayLost();
  });
  const int status = session->run();
  onDisplayLost({});
  return status;
}

}  // namespace pellora
