#include "recorder/cli/main_queue.h"

#include <glib.h>

#include <mutex>

namespace pellora::MainQueue {

namespace {

using Work = std::function<void()>;

void deleteWork(gpointer data) { delete static_cast<Work*>(data); }

// Work posted from another thread reaches the main thread through GLib's context lock, which
// ThreadSanitizer cannot see (GLib is not instrumented). Attaching under this mutex and taking
// it once before running states the same hand-over in a form it sees; only posts take it,
// never the real-time thread.
std::mutex postHandOver;

gboolean runOnce(gpointer data) {
  { const std::lock_guard lock(postHandOver); }
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

// A source whose ready time is set in microseconds of g_get_monotonic_time(); GLib's own
// timeout sources only count milliseconds.
struct TimerSource {
  GSource base;
  gint64 periodUs;  // 0 for one-shot
  gint64 dueUs;
};

gboolean timerDispatch(GSource* source, GSourceFunc callback, gpointer data) {
  auto* timer = reinterpret_cast<TimerSource*>(source);
  if (timer->periodUs > 0) {
    // Keep to the schedule; after a long stall skip the ticks that were missed.
    const gint64 now = g_get_monotonic_time();
    timer->dueUs += timer->periodUs;
    if (timer->dueUs <= now) timer->dueUs = now + timer->periodUs;
    g_source_set_ready_time(source, timer->dueUs);
  } else {
    g_source_set_ready_time(source, -1);
  }
  // The work may cancel its own timer; this reference keeps the source readable until the
  // end of the dispatch.
  const GSourceRefPtr alive(g_source_ref(source));
  (*static_cast<Work*>(data))();
  (void)callback;
  const bool keep = timer->periodUs > 0 && !g_source_is_destroyed(source);
  return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

GSourceFuncs timerFuncs = {nullptr, nullptr, timerDispatch, nullptr, nullptr, nullptr};

GSource* attachTimer(std::chrono::microseconds delay, gint64 periodUs, Work work) {
  GSource* source = g_source_new(&timerFuncs, sizeof(TimerSource));
  auto* timer = reinterpret_cast<TimerSource*>(source);
  timer->periodUs = periodUs;
  timer->dueUs = g_get_monotonic_time() + delay.count();
  g_source_set_ready_time(source, timer->dueUs);
  g_source_set_callback(source, nullptr, new Work(std::move(work)), deleteWork);
  g_source_attach(source, nullptr);
  return source;
}

}  // namespace

void post(Work work) {
  // The context keeps the source until it ran once.
  const std::lock_guard lock(postHandOver);
  const GSourceRefPtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), runOnce, new Work(std::move(work)), deleteWork);
  g_source_attach(source.get(), nullptr);
}

Timer after(std::chrono::microseconds delay, Work work) {
  return Timer(attachTimer(delay, 0, std::move(work)));
}

Timer every(std::chrono::microseconds period, Work work) {
  return Timer(attachTimer(period, period.count() > 0 ? period.count() : 1, std::move(work)));
}

Completion::Completion() : loop_(g_main_loop_new(nullptr, FALSE)) {}

int Completion::wait() {
  if (!finished_) g_main_loop_run(loop_.get());
  return status_;
}

void Completion::finish(int status) {
  if (finished_) return;
  finished_ = true;
  status_ = status;
  g_main_loop_quit(loop_.get());
}

}  // namespace pellora::MainQueue
