// A program that records from a source the way long-running programs (browsers, call
// clients) do: its capture stream is opened again, in the same process, whenever the
// connection to PipeWire is lost. Used by the tests of a watch across a server restart.
//
//   reconnecting_recorder <source node.name>
#include <glib.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "recorder/capture/pipewire/pipewire_ptr.h"

namespace {

using namespace pellora::pipewire;
using pellora::GSourcePtr;

struct Recorder {
  const char* target = nullptr;
  LoopPtr loop;
  ContextPtr context;
  CorePtr core;
  Hook coreListener;  // after `core`: removed before it is disconnected
  StreamPtr stream;
  Hook streamListener;  // after `stream`
  GSourcePtr loopSource;
};

void connect(Recorder& r);

// Tries again in 100 ms, from the main loop rather than inside PipeWire's own callback.
void scheduleRetry(Recorder& r) {
  g_timeout_add(
      100,
      [](gpointer data) {
        connect(*static_cast<Recorder*>(data));
        return G_SOURCE_REMOVE;
      },
      &r);
}

void onProcess(void* data) {
  pw_stream* stream = static_cast<Recorder*>(data)->stream.get();
  if (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) pw_stream_queue_buffer(stream, buffer);
}

void onCoreError(void* data, std::uint32_t id, int /*seq*/, int res, const char* /*message*/) {
  if (id == PW_ID_CORE && res == -EPIPE) scheduleRetry(*static_cast<Recorder*>(data));
}

// Only the events used; the rest stay null.
pw_stream_events streamEvents() {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.process = onProcess;
  return events;
}
pw_core_events coreEvents() {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = onCoreError;
  return events;
}
const pw_stream_events kStreamEvents = streamEvents();
const pw_core_events kCoreEvents = coreEvents();

void connect(Recorder& r) {
  r.streamListener.reset();
  r.stream.reset();
  r.coreListener.reset();
  r.core.reset(pw_context_connect(r.context.get(), nullptr, 0));
  if (r.core == nullptr) {
    scheduleRetry(r);
    return;
  }
  pw_core_add_listener(r.core.get(), r.coreListener.get(), &kCoreEvents, &r);
  r.stream.reset(
      pw_stream_new(r.core.get(), "reconnecting recorder",
                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                      PW_KEY_TARGET_OBJECT, r.target, nullptr)));
  pw_stream_add_listener(r.stream.get(), r.streamListener.get(), &kStreamEvents, &r);
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = 48000;
  info.channels = 1;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  pw_stream_connect(r.stream.get(), PW_DIRECTION_INPUT, PW_ID_ANY,
                    pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                    PW_STREAM_FLAG_RT_PROCESS),
                    params, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: reconnecting_recorder <source>\n");
    return 2;
  }
  pw_init(&argc, &argv);
  Recorder r;
  r.target = argv[1];
  r.loop = enterNewLoop();
  r.context.reset(pw_context_new(r.loop.get(), nullptr, 0));
  r.loopSource = attachLoopSource(r.loop.get());
  connect(r);
  g_main_loop_run(g_main_loop_new(nullptr, false));  // until killed
  return 0;
}
