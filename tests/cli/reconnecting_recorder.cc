// A program that records from a source the way long-running programs (browsers, call
// clients) do: its capture stream is opened again, in the same process, whenever the
// connection to PipeWire is lost. Used by the tests of a watch across a server restart.
//
//   reconnecting_recorder <source node.name>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

struct Recorder {
  const char* target = nullptr;
  pw_main_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{};
  spa_hook streamListener{};
  spa_source* retry = nullptr;
};

void scheduleRetry(Recorder& r) {
  timespec in{0, 100'000'000};
  pw_loop_update_timer(pw_main_loop_get_loop(r.loop), r.retry, &in, nullptr, false);
}

void onProcess(void* data) {
  auto* r = static_cast<Recorder*>(data);
  if (pw_buffer* buffer = pw_stream_dequeue_buffer(r->stream))
    pw_stream_queue_buffer(r->stream, buffer);
}

const pw_stream_events kStreamEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .destroy = nullptr,
    .state_changed = nullptr,
    .control_info = nullptr,
    .io_changed = nullptr,
    .param_changed = nullptr,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = onProcess,
    .drained = nullptr,
    .command = nullptr,
    .trigger_done = nullptr,
};

void onCoreError(void* data, std::uint32_t id, int /*seq*/, int res, const char* /*message*/) {
  if (id == PW_ID_CORE && res == -EPIPE) scheduleRetry(*static_cast<Recorder*>(data));
}

const pw_core_events kCoreEvents = {
    .version = PW_VERSION_CORE_EVENTS,
    .info = nullptr,
    .done = nullptr,
    .ping = nullptr,
    .error = onCoreError,
    .remove_id = nullptr,
    .bound_id = nullptr,
    .add_mem = nullptr,
    .remove_mem = nullptr,
#if PW_VERSION_CORE_EVENTS >= 1
    .bound_props = nullptr,
#endif
};

void connect(Recorder& r) {
  if (r.stream != nullptr) {
    spa_hook_remove(&r.streamListener);
    pw_stream_destroy(r.stream);
    r.stream = nullptr;
  }
  if (r.core != nullptr) {
    spa_hook_remove(&r.coreListener);
    pw_core_disconnect(r.core);
    r.core = nullptr;
  }
  r.core = pw_context_connect(r.context, nullptr, 0);
  if (r.core == nullptr) {
    scheduleRetry(r);
    return;
  }
  pw_core_add_listener(r.core, &r.coreListener, &kCoreEvents, &r);
  r.stream = pw_stream_new(r.core, "reconnecting recorder",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_TARGET_OBJECT, r.target, nullptr));
  pw_stream_add_listener(r.stream, &r.streamListener, &kStreamEvents, &r);
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = 48000;
  info.channels = 1;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  pw_stream_connect(r.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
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
  r.loop = pw_main_loop_new(nullptr);
  r.context = pw_context_new(pw_main_loop_get_loop(r.loop), nullptr, 0);
  r.retry = pw_loop_add_timer(
      pw_main_loop_get_loop(r.loop),
      [](void* data, std::uint64_t) { connect(*static_cast<Recorder*>(data)); }, &r);
  connect(r);
  pw_main_loop_run(r.loop);  // until killed
  return 0;
}
