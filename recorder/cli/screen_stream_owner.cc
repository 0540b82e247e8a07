/*
 * Keeps one capture stream for each window the selection chooses. refresh reads the window list,
 * hides windows that are in retry back-off, stops streams that are no longer wanted and starts
 * missing ones through start and startEach, one at a time. It then reports the selection, the
 * running targets and the suspended windows to the session. Stream events come back through
 * receive, which passes frames on and routes stops and failures to lost and the retries. Stopped
 * streams wait in retired_ until their stop completion marks them finished. Callbacks hold only
 * weak references, and isStopped_, set by stopAll, ends every later start.
 */
#include "recorder/cli/screen_stream_owner.h"

#include <algorithm>
#include <utility>

#include "recorder/screens/stream_failure.h"

namespace pellora {

ScreenSink ScreenSink::output() {
  return {[](std::string_view type, std::string line) { Output::writeLine(type, std::move(line)); },
          [](std::string_view text) { Output::log(text); }};
}

std::shared_ptr<SystemScreens> SystemScreens::make(Pids pids, TitlePatterns patterns,
                                                   TitlePatterns excluded, int64_t intervalMs,
                                                   ScreenSystem& system, SessionClock& clock,
                                                   std::weak_ptr<ScreenWatchReceiver> session,
                                                   ScreenSink sink) {
  // The object must be owned by a shared_ptr: start and the stop completions call weak_from_this,
  // which yields an empty pointer for an object that no shared_ptr owns.
  return std::shared_ptr<SystemScreens>(
      new SystemScreens(std::move(pids), std::move(patterns), std::move(excluded), intervalMs,
                        system, clock, std::move(session), std::move(sink)));
}

SystemScreens::SystemScreens(Pids pids, TitlePatterns patterns, TitlePatterns excluded,
                             int64_t intervalMs, ScreenSystem& system, SessionClock& clock,
                             std::weak_ptr<ScreenWatchReceiver> session, ScreenSink sink)
    : pids_(std::move(pids)),
      patterns_(std::move(patterns)),
      excluded_(std::move(excluded)),
      intervalMs_(intervalMs),
      system_(system),
      clock_(clock),
      session_(std::move(session)),
      sink_(std::move(sink)) {}

SystemScreens::~SystemScreens() = default;

std::vector<WindowInfo> SystemScreens::readWindows(const std::unordered_set<int32_t>& pids) {
  return system_.windowList->windows(pids);
}

WindowSelection SystemScreens::select(const std::vector<WindowInfo>& windows,
                                      const std::unordered_set<int32_t>& pids) const {
  return WindowFinder::select(windows, pids, patterns_, &excluded_);
}

// Repeats refresh's back-off filter and selection on a fresh window list. A frame is kept only
// when that selection is a list of windows that includes its window.
bool SystemScreens::keepsFrame(uint32_t number) {
  const std::unordered_set<int32_t> pids = pids_();
  std::vector<WindowInfo> windows = readWindows(pids);
  const double now = clock_.uptimeSeconds();
  std::erase_if(windows, [&](const WindowInfo& w) { return retries_.isWaiting(w.id, now); });
  const WindowSelection selection = select(windows, pids);
  return selection.kind == WindowSelection::Kind::windows &&
         std::any_of(selection.windows.begin(), selection.windows.end(),
                     [&](const WindowInfo& w) { return w.id == number; });
}

// True when the window is missing from the current list, so a stream that stopped because its
// window closed is not counted as a failure.
bool SystemScreens::hasClosed(uint32_t number) {
  const std::vector<WindowInfo> windows = readWindows(pids_());
  return std::none_of(windows.begin(), windows.end(),
                      [&](const WindowInfo& w) { return w.id == number; });
}

void SystemScreens::refresh() {
  const std::shared_ptr<ScreenWatchReceiver> session = session_.lock();
  if (!session || isStopped_) return;
  // Retired streams whose stop has completed are destroyed here, outside their own callbacks.
  dropFinished();

  // When access is gone, every stream is stopped one after another and the session is told there
  // is no window, with the last argument false rather than true as on the normal path.
  if (permissionLost_ || !system_.access->isGranted()) {
    std::vector<std::unique_ptr<WindowStream>> all;
    for (auto& [number, stream] : streams_) all.push_back(std::move(stream));
    streams_.clear();
    stopEach(std::move(all), [] {});
    states_.clear();
    session->update(WindowSelection::noWindow(), {}, {}, false);
    return;
  }

  const double now = clock_.uptimeSeconds();
  const std::unordered_set<int32_t> pids = pids_();
  const std::vector<WindowInfo> all = readWindows(pids);
  std::set<uint32_t> present;
  for (const WindowInfo& window : all) present.insert(window.id);
  retries_.keep(present);

  // A window in back-off is invisible to the selection, so another may be chosen meanwhile.
  std::vector<WindowInfo> candidates;
  for (const WindowInfo& window : all) {
    if (!retries_.isWaiting(window.id, now)) candidates.push_back(window);
  }
  const WindowSelection selection = select(candidates, pids);
  std::set<uint32_t> wanted;
  for (const WindowInfo& window : selection.windows) wanted.insert(window.id);

  // Streams of windows that are no longer chosen are stopped without waiting, and the loop
  // continues at once.
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    std::unique_ptr<WindowStream> stream = std::move(it->second);
    it = streams_.erase(it);
    stopInBackground(std::move(stream));
  }

  // Every key of streams_ must also have an entry in states_; the states_.at calls below and in
  // receive depend on this.
  std::erase_if(states_, [&](const auto& entry) { return !streams_.contains(entry.first); });

  std::set<uint32_t> missing;
  std::vector<ScreenTargetWindow> targets;
  std::set<uint32_t> suspended;
  for (const WindowInfo& window : selection.windows) {
    const auto running = streams_.find(window.id);
    if (running == streams_.end()) {
      missing.insert(window.id);
      continue;
    }
    running->second->resize(window.width, window.height);
    targets.push_back(
        {window.id, window.title, running->second->pixelWidth(), running->second->pixelHeight()});
    if (states_.at(window.id)->suspended) suspended.insert(window.id);
  }
  // Only one start task runs at a time. Windows that are still missing while a task runs are left
  // for a later refresh.
  if (!missing.empty() && !isStarting_) {
    isStarting_ = true;
    start(std::move(missing));
  }
  // Chosen windows that have no running stream yet are part of the selection but not of the
  // targets.
  session->update(selection, std::move(targets), suspended, true);
}

// Looks up the shareable windows asynchronously. If the lookup fails, or the owner stopped
// meanwhile, isStarting_ is cleared; otherwise startEach begins at index 0.
void SystemScreens::start(std::set<uint32_t> ids) {
  const std::weak_ptr<SystemScreens> weak = weak_from_this();
  system_.shareable->windows(
      ids, [weak, ids](ShareableWindows::Windows windows, std::exception_ptr failure) {
        const auto self = weak.lock();
        if (!self) return;
        if (failure) {
          if (!self->isStopped_)
            self->sink_.log("watch-screen: the window system could not list the windows");
          self->isStarting_ = false;
          return;
        }
        if (self->isStopped_) {
          self->isStarting_ = false;
          return;
        }
        self->startEach(std::vector<uint32_t>(ids.begin(), ids.end()), 0, std::move(windows));
      });
}

// Starts the streams one after another: each start completion calls startEach again with the next
// index. An id with no shareable window counts as a retry failure, and a makeStream that throws
// goes to lost.
void SystemScreens::startEach(std::vector<uint32_t> ids, size_t next,
                              ShareableWindows::Windows windows) {
  while (next < ids.size()) {
    if (isStopped_) {
      isStarting_ = false;
      return;
    }
    const uint32_t number = ids[next++];
    const auto shareable = windows.find(number);
    if (shareable == windows.end()) {
      retries_.failed(number, clock_.uptimeSeconds());
      continue;
    }
    const std::weak_ptr<SystemScreens> weak = weak_from_this();
    // The stream lives in a shared holder so the start completion can take it out; the event
    // callback captures only the state and the window number.
    auto holder = std::make_shared<std::unique_ptr<WindowStream>>();
    auto state = std::make_shared<StreamState>();
    try {
      *holder = system_.streams->makeStream(shareable->second, static_cast<int32_t>(intervalMs_),
                                            [weak, number, state](StreamEvent event) {
                                              // Kept whether or not the stream is listed yet: a
                                              // window minimised before its stream started is
                                              // reported before the start completes.
                                              if (std::holds_alternative<StreamSuspended>(event))
                                                state->suspended = true;
                                              if (std::holds_alternative<StreamFrame>(event))
                                                state->suspended = false;
                                              if (const auto self = weak.lock())
                                                self->receive(std::move(event), number, state);
                                            });
    } catch (...) {
      lost(std::current_exception(), number);
      continue;
    }
    WindowStream* stream = holder->get();
    stream->start([weak, holder, state, number, ids = std::move(ids), next,
                   windows = std::move(windows)](std::exception_ptr failure) mutable {
      const auto self = weak.lock();
      if (!self) return;
      if (failure) {
        // A stream that failed to start is retired as already finished, so the next refresh
        // destroys it and its own completion does not.
        self->retired_.push_back(std::make_shared<Retired>(Retired{std::move(*holder), true}));
        self->lost(failure, number);
      } else if (self->isStopped_) {
        self->stopInBackground(std::move(*holder));
        self->isStarting_ = false;
        return;
      } else {
        // If a newer stream arrives for a window that already has one, the old one is stopped in
        // the background.
        if (auto old = self->streams_.find(number); old != self->streams_.end()) {
          self->stopInBackground(std::move(old->second));
        }
        self->streams_[number] = std::move(*holder);
        self->states_[number] = state;
      }
      self->startEach(std::move(ids), next, std::move(windows));
    });
    return;  // continues in the completion
  }
  // The refresh runs while isStarting_ is still set, so it starts no second task; numbers
  // that are still missing are taken up by a later refresh.
  if (!isStopped_) refresh();
  isStarting_ = false;
}

void SystemScreens::receive(StreamEvent event, uint32_t number,
                            const std::shared_ptr<StreamState>& state) {
  // Events of a stream that is not (or no longer) the window's running one are not its news.
  const auto running = streams_.find(number);
  // The states_ check rejects events from a replaced stream for the same window number; at()
  // cannot throw here because a running stream always has a state.
  if (running == streams_.end() || states_.at(number) != state || isStopped_) return;
  if (auto* frame = std::get_if<StreamFrame>(&event)) {
    // A frame of a window that is no longer chosen (its title changed, it shrank, a larger
    // window appeared) leads to a refresh at once instead of at the next timer firing.
    if (!keepsFrame(number)) {
      // refresh may stop this very stream, so the frame is dropped.
      refresh();
      return;
    }
    retries_.recovered(number);
    // A frame without a buffer or without a gray sample is not passed on, but it has still cleared
    // the retry entry.
    if (!frame->buffer) return;
    const std::optional<GraySample::Bytes> gray =
        GraySample::sample(*frame->buffer, frame->content);
    if (!gray) return;
    if (const auto session = session_.lock()) session->frame(number, frame->t, *gray, *frame);
    return;
  }
  if (auto* stopped = std::get_if<StreamStopped>(&event)) {
    // The back end has stopped it; it is destroyed outside its own call.
    retired_.push_back(std::make_shared<Retired>(Retired{std::move(running->second), true}));
    streams_.erase(running);
    // Only a stop whose window is still listed counts as lost. The refresh afterwards may start
    // the window again.
    if (!hasClosed(number)) lost(stopped->failure, number);
    refresh();
    return;
  }
  // Any other event is passed on as a suspension.
  if (const auto session = session_.lock()) session->suspended(number);
}

void SystemScreens::lost(std::exception_ptr failure, std::optional<uint32_t> window) {
  if (isStopped_) return;
  // A permission error only sets the flag; the next refresh stops everything.
  if (ShareableWindows::isPermissionError(failure)) {
    permissionLost_ = true;
    return;
  }
  sink_.log("watch-screen: a stream failed: " + StreamFailure::describe(failure));
  // The failure is always logged. A window failure is warned only when retries_.failed returns
  // true, and a failure with no window always warns while the session exists.
  if (window && !retries_.failed(*window, clock_.uptimeSeconds())) return;
  if (session_.lock()) {
    sink_.emit(WarningMessage{"screen_stream_failed",
                              "Not watching a window: the window could not be captured.",
                              std::nullopt});
  }
}

// The stop is not awaited; the retired entry is marked finished when it completes and is then
// dropped by dropFinished.
void SystemScreens::stopInBackground(std::unique_ptr<WindowStream> stream) {
  auto retired = std::make_shared<Retired>(Retired{std::move(stream), false});
  retired_.push_back(retired);
  // The completion holds the entry weakly: a stream keeps its completion, and a strong
  // reference would keep a stream whose stop never completes alive for ever.
  retired->stream->stop([entry = std::weak_ptr<Retired>(retired)] {
    if (const auto alive = entry.lock()) alive->finished = true;
  });
}

void SystemScreens::stopEach(std::vector<std::unique_ptr<WindowStream>> streams,
                             std::function<void()> done) {
  // One after another: each stop is awaited before the next starts.
  auto rest = std::make_shared<std::vector<std::unique_ptr<WindowStream>>>(std::move(streams));
  stopNext(std::move(rest), std::move(done));
}

// Streams are taken from the back, so they stop in reverse order. If the owner is gone by a
// completion, done runs at once and the rest are not stopped.
void SystemScreens::stopNext(std::shared_ptr<std::vector<std::unique_ptr<WindowStream>>> rest,
                             std::function<void()> done) {
  if (rest->empty()) {
    done();
    return;
  }
  auto retired = std::make_shared<Retired>(Retired{std::move(rest->back()), false});
  rest->pop_back();
  retired_.push_back(retired);
  const std::weak_ptr<SystemScreens> weak = weak_from_this();
  retired->stream->stop([weak, entry = std::weak_ptr<Retired>(retired), rest, done]() {
    if (const auto alive = entry.lock()) alive->finished = true;
    if (const auto self = weak.lock()) {
      self->stopNext(rest, done);
    } else {
      done();
    }
  });
}

// isStopped_ is set first so that pending start completions stop their new streams instead of
// listing them.
void SystemScreens::stopAll(std::function<void()> done) {
  isStopped_ = true;
  std::vector<std::unique_ptr<WindowStream>> all;
  for (auto& [number, stream] : streams_) all.push_back(std::move(stream));
  streams_.clear();
  stopEach(std::move(all), std::move(done));
}

void SystemScreens::dropFinished() {
  std::erase_if(retired_, [](const std::shared_ptr<Retired>& r) { return r->finished; });
}

}  // namespace pellora
