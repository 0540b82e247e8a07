// The portal's window video against a real PipeWire: a video source in this process stands in
// for the desktop, so the test decides when pictures come, what they show and when the buffers
// they lie in are dropped. Pictures are lent out of the source's shared memory; these tests hold
// them past everything that could take that memory away or draw into it.
#include "recorder/screens/portal/portal_video.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "recorder/capture/pipewire/pipewire_ptr.h"
#include "recorder/common/glib_ptr.h"
#include "recorder/common/unique_fd.h"

namespace pellora::portal {
namespace {

using namespace std::chrono_literals;

// What a source shows before anybody paints it.
constexpr uint32_t kFirstColour = 0x2060A0;

// A socket connected to the PipeWire daemon, as the portal's OpenPipeWireRemote hands one out.
UniqueFd pipewireRemote() {
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (dir == nullptr) dir = std::getenv("XDG_RUNTIME_DIR");
  const char* name = std::getenv("PIPEWIRE_REMOTE");
  if (name == nullptr) name = "pipewire-0";
  const std::string path = name[0] == '/' ? name : std::string(dir ? dir : "") + "/" + name;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "no PipeWire at " << path << ": " << std::strerror(errno);
    return {};
  }
  return fd;
}

struct SourceOptions {
  // Each memfd sealed against growing and shrinking, as GNOME seals them.
  bool sealed = true;
  // Draws by itself only when its stream streams again after a pause (not at its first
  // start), as a desktop draws a window that does not change: the start's picture is lost.
  bool drawsOnRestart = false;
  // The desktop pauses the stream (see `pause`) the first time the stream pauses after it
  // streamed, and draws nothing then.
  bool pausesWhenPaused = false;
};

// A BGRx video source in shared memory (MemFd buffers), driven by the test: each `paint` draws
// one picture of a single colour. It says every picture changed all over, as a compositor's
// damage would. It runs on the main loop beside the video under test and drives its graph: a
// cycle runs at each picture and on a clock, every 50 ms while streaming, so that a picture queued
// while the graph was not running yet (as at a restart) goes out with the next tick. A cycle with
// no new picture sends nothing.
class VideoSource {
 public:
  static constexpr int kBuffers = 8;

  VideoSource(int width, int height, SourceOptions options = {})
      : width_(width), height_(height), options_(options) {
    pw_init(nullptr, nullptr);
    loop_ = pipewire::enterNewLoop();
    context_.reset(pw_context_new(loop_.get(), nullptr, 0));
    core_.reset(pw_context_connect(context_.get(), nullptr, 0));
    if (!core_) {
      ADD_FAILURE() << "cannot connect to PipeWire";
      return;
    }
    // The stream takes the properties.
    stream_.reset(pw_stream_new(core_.get(), "test window",
                                pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", nullptr)));
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
        static_cast<VideoSource*>(data)->stateChanged(state);
      };
      e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
        if (id == SPA_PARAM_Format && param != nullptr)
          static_cast<VideoSource*>(data)->formatSet(param);
      };
      e.add_buffer = [](void* data, pw_buffer* buffer) {
        static_cast<VideoSource*>(data)->allocate(buffer);
      };
      e.remove_buffer = [](void* data, pw_buffer* buffer) {
        spa_data& d = buffer->buffer->datas[0];
        if (d.data != nullptr) ::munmap(d.data, d.maxsize);
        if (d.fd >= 0) ::close(int(d.fd));
        (void)data;
      };
      return e;
    }();
    pw_stream_add_listener(stream_.get(), listener_.get(), &events, this);
    uint8_t memory[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(memory, sizeof memory);
    const spa_pod* params[] = {format(b)};
    EXPECT_EQ(pw_stream_connect(
                  stream_.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY,
                  pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS), params, 1),
              0);
    loopSource_ = pipewire::attachLoopSource(loop_.get());
    clock_.reset(g_timeout_source_new(50));
    g_source_set_callback(
        clock_.get(),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<VideoSource*>(data);
          if (self->seen_.streaming) pw_stream_trigger_process(self->stream_.get());
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(clock_.get(), nullptr);
  }
  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  // Runs the main loop until the stream has its node.
  uint32_t node() {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
      g_main_context_iteration(nullptr, FALSE);
      const uint32_t id = stream_ ? pw_stream_get_node_id(stream_.get()) : SPA_ID_INVALID;
      if (id != SPA_ID_INVALID) return id;
    }
    ADD_FAILURE() << "the test source never got a node";
    return SPA_ID_INVALID;
  }

  // The desktop pauses its side of the stream, as it does for a window it stops showing, and
  // resumes it.
  void pause() { setActive(false); }
  void resume() { setActive(true); }

  struct Seen {
    bool streaming = false;
    bool pausedByDesktop = false;
    int streamedWhilePausedByDesktop = 0;
  };
  const Seen& seen() const { return seen_; }

  // One picture of `rgb` (0xRRGGBB) all over, drawn now and sent in the cycle it starts.
  void paint(uint32_t rgb) {
    colour_ = rgb;
    drawAndSend();
  }

  // A new size: the stream negotiates again and its buffers are dropped and made anew.
  void resize(int width, int height) {
    width_ = width;
    height_ = height;
    uint8_t memory[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(memory, sizeof memory);
    const spa_pod* params[] = {format(b)};
    EXPECT_EQ(pw_stream_update_params(stream_.get(), params, 1), 0);
  }

 private:
  const spa_pod* format(spa_pod_builder& b) const {
    spa_video_info_raw info{};
    info.format = SPA_VIDEO_FORMAT_BGRx;
    info.size = SPA_RECTANGLE(uint32_t(width_), uint32_t(height_));
    info.framerate = SPA_FRACTION(0, 1);
    return spa_format_video_raw_build(&b, SPA_PARAM_EnumFormat, &info);
  }

  // The size agreed on; pictures are drawn at it until the next agreement.
  void formatSet(const spa_pod* param) {
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    drawWidth_ = int(info.size.width);
    drawHeight_ = int(info.size.height);
    uint8_t memory[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(memory, sizeof memory);
    const int stride = drawWidth_ * 4;
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_Int(kBuffers), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(stride * drawHeight_), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)))};
    EXPECT_EQ(pw_stream_update_params(stream_.get(), params, 1), 0);
  }

  // Each buffer its own memfd, as a compositor makes them.
  void allocate(pw_buffer* buffer) {
    spa_data& d = buffer->buffer->datas[0];
    const size_t size = size_t(drawWidth_) * 4 * size_t(drawHeight_);
    const int fd = ::memfd_create("test-window", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0 ||
        (options_.sealed &&
         ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)) {
      ADD_FAILURE() << "memfd: " << std::strerror(errno);
      return;
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    d.type = SPA_DATA_MemFd;
    d.flags = SPA_DATA_FLAG_READWRITE;
    d.fd = fd;
    d.mapoffset = 0;
    d.maxsize = uint32_t(size);
    d.data = data == MAP_FAILED ? nullptr : data;
  }

  void setActive(bool active) {
    seen_.pausedByDesktop = !active;
    EXPECT_EQ(pw_stream_set_active(stream_.get(), active), 0);
  }

  void stateChanged(pw_stream_state state) {
    if (state == PW_STREAM_STATE_STREAMING) {
      if (seen_.pausedByDesktop) ++seen_.streamedWhilePausedByDesktop;
      const bool restart = streamed_ && !seen_.streaming;
      streamed_ = true;
      seen_.streaming = true;
      if (restart && options_.drawsOnRestart) drawAndSend();
    } else if (state == PW_STREAM_STATE_PAUSED) {
      const bool pauseAfterStreaming = seen_.streaming;
      seen_.streaming = false;
      if (pauseAfterStreaming && options_.pausesWhenPaused && !pausedOnce_) {
        pausedOnce_ = true;
        seen_.pausedByDesktop = true;
        EXPECT_EQ(pw_stream_set_active(stream_.get(), false), 0);
      }
    }
  }

  // A queued picture goes out in the graph's next cycle, which the trigger starts.
  void drawAndSend() {
    draw();
    pw_stream_trigger_process(stream_.get());
  }

  void draw() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_.get());
    if (buffer == nullptr) return;  // all out with the consumer: this picture is lost
    spa_data& data = buffer->buffer->datas[0];
    const int stride = drawWidth_ * 4;
    const size_t size = size_t(stride) * size_t(drawHeight_);
    if (data.data == nullptr || data.maxsize < size) {
      ADD_FAILURE() << "the source's buffer is too small or unmapped";
      pw_stream_queue_buffer(stream_.get(), buffer);
      return;
    }
    auto* pixels = static_cast<uint32_t*>(data.data);
    for (size_t i = 0; i < size / 4; ++i) pixels[i] = 0xFF000000u | colour_;
    data.chunk->offset = 0;
    data.chunk->size = uint32_t(size);
    data.chunk->stride = stride;
    data.chunk->flags = 0;
    if (auto* damage = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(
            buffer->buffer, SPA_META_VideoDamage, sizeof(spa_meta_region)))) {
      damage->region = SPA_REGION(0, 0, uint32_t(drawWidth_), uint32_t(drawHeight_));
      const spa_meta* meta = spa_buffer_find_meta(buffer->buffer, SPA_META_VideoDamage);
      if (meta->size >= 2 * sizeof(spa_meta_region)) damage[1].region = SPA_REGION(0, 0, 0, 0);
    }
    pw_stream_queue_buffer(stream_.get(), buffer);
  }

  int width_;  // asked for
  int height_;
  int drawWidth_ = 0;  // agreed on
  int drawHeight_ = 0;
  SourceOptions options_;
  uint32_t colour_ = kFirstColour;
  bool streamed_ = false;    // streamed once
  bool pausedOnce_ = false;  // by `pausesWhenPaused`
  Seen seen_;
  // Its events come from the main loop, like the video's under test: one thread runs both.
  pipewire::LoopPtr loop_;
  pipewire::ContextPtr context_;
  pipewire::CorePtr core_;
  pipewire::StreamPtr stream_;
  pipewire::Hook listener_;
  GSourcePtr loopSource_;
  GSourcePtr clock_;
};

// Whether every pixel of the picture shows `rgb`; the fourth byte means nothing.
::testing::AssertionResult shows(const PixelBuffer& picture, uint32_t rgb, int width, int height) {
  if (picture.width() != width || picture.height() != height) {
    return ::testing::AssertionFailure()
           << "the picture is " << picture.width() << "x" << picture.height();
  }
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = picture.data() + size_t(y) * picture.rowBytes();
    for (int x = 0; x < width; ++x) {
      const uint32_t seen =
          uint32_t(row[x * 4]) | uint32_t(row[x * 4 + 1]) << 8 | uint32_t(row[x * 4 + 2]) << 16;
      if (seen != rgb) {
        return ::testing::AssertionFailure()
               << "pixel " << x << "," << y << " is " << std::hex << seen << ", not " << rgb;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

class PortalVideoTest : public ::testing::Test {
 protected:
  // Runs the main loop until `done`, for at most `limit`.
  template <class Done>
  bool runUntil(Done done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }

  void watch(VideoSource& source) {
    video = std::make_unique<PortalVideo>(
        pipewireRemote(), source.node(),
        PortalVideo::Callbacks{[this](std::shared_ptr<const PixelBuffer> frame) {
                                 pictures.push_back(std::move(frame));
                               },
                               [this](bool paused) { pauses.push_back(paused); },
                               [this](std::string why) { failure = std::move(why); }});
  }

  // Paints until a picture of `rgb` arrives (the stream may still be starting at the first).
  bool paintUntilSeen(VideoSource& source, uint32_t rgb, int width, int height) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      source.paint(rgb);
      const size_t before = pictures.size();
      runUntil([&] { return pictures.size() > before; }, 500ms);
      if (pictures.size() > before && shows(*pictures.back(), rgb, width, height)) return true;
    }
    return false;
  }

  std::unique_ptr<PortalVideo> video;
  std::vector<std::shared_ptr<const PixelBuffer>> pictures;
  std::vector<bool> pauses;  // what the owner was told of the desktop's pauses
  std::string failure;
};

TEST_F(PortalVideoTest, HeldPicturesKeepTheirPixelsWhileTheWindowGoesOnDrawing) {
  VideoSource source(64, 48);
  watch(source);
  ASSERT_TRUE(paintUntilSeen(source, 0xFF0000, 64, 48)) << failure;
  // Lent out of the window's memory (BGRX), not copied (BGRA).
  EXPECT_EQ(pictures.back()->pixelFormat(), kPixelFormatBGRX);
  // Every picture is held on to, while the window draws three times as many pictures as it has
  // buffers: a lent buffer is never drawn in again, and every picture drawn is seen.
  std::vector<std::pair<std::shared_ptr<const PixelBuffer>, uint32_t>> held;
  for (uint32_t i = 1; i <= 3 * VideoSource::kBuffers; ++i) {
    const uint32_t colour = 0x010203u * i;
    ASSERT_TRUE(paintUntilSeen(source, colour, 64, 48)) << "picture " << i << ": " << failure;
    held.emplace_back(pictures.back(), colour);
  }
  for (const auto& [picture, colour] : held) EXPECT_TRUE(shows(*picture, colour, 64, 48));
  // Let go, the buffers go back: the window still draws and is seen.
  held.clear();
  pictures.clear();
  EXPECT_TRUE(paintUntilSeen(source, 0x00FF00, 64, 48)) << failure;
}

TEST_F(PortalVideoTest, APictureOutlivesItsBufferAndTheStream) {
  VideoSource source(64, 48);
  watch(source);
  ASSERT_TRUE(paintUntilSeen(source, 0x0000FF, 64, 48)) << failure;
  const auto blue = pictures.back();
  // The window grows: its stream negotiates again and drops every buffer, the one the held
  // picture lies in too.
  source.resize(96, 80);
  ASSERT_TRUE(paintUntilSeen(source, 0xFFFFFF, 96, 80)) << failure;
  EXPECT_TRUE(shows(*blue, 0x0000FF, 64, 48));
  // The watch ends with both pictures still held.
  const auto white = pictures.back();
  video.reset();
  pictures.clear();
  EXPECT_TRUE(shows(*blue, 0x0000FF, 64, 48));
  EXPECT_TRUE(shows(*white, 0xFFFFFF, 96, 80));
}

TEST_F(PortalVideoTest, PicturesInMemoryItsProducerCouldShrinkAreCopied) {
  // An unsealed memfd could be cut short under a held picture: its pictures are copies.
  VideoSource source(64, 48, {.sealed = false});
  watch(source);
  ASSERT_TRUE(paintUntilSeen(source, 0x00FFFF, 64, 48)) << failure;
  EXPECT_EQ(pictures.back()->pixelFormat(), kPixelFormatBGRA);
}

// The desktop draws a window that does not change only when its stream starts, and that
// picture can be lost: without a first picture the stream is paused and resumed, which is a
// start the desktop draws. The owner hears of neither, and one picture ends the asking.
TEST_F(PortalVideoTest, AStreamWithoutAFirstPictureAsksForOne) {
  VideoSource source(64, 48, {.drawsOnRestart = true});
  watch(source);
  ASSERT_TRUE(runUntil([&] { return !pictures.empty(); }, 8s)) << failure;
  EXPECT_TRUE(shows(*pictures.front(), kFirstColour, 64, 48));
  // Long enough for another ask, were one made after the picture: it would draw again.
  runUntil([] { return false; }, 3s);
  EXPECT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pauses, std::vector<bool>{}) << "the ask's own pause was reported";
  EXPECT_EQ(failure, "");
}

// A pause of the desktop's own while a first picture is still asked for is the owner's news, and
// no ask resumes the stream under it; once the desktop resumes, that start's picture is the one.
TEST_F(PortalVideoTest, TheDesktopsPauseWhileAFirstPictureIsAskedForIsReportedAndKept) {
  const struct {
    const char* name;
    bool pauseAtOnce;  // else the desktop pauses as the first ask pauses the stream
  } cases[] = {{"paused before the first ask", true}, {"paused during the first ask", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pictures.clear();
    pauses.clear();
    failure.clear();
    VideoSource source(64, 48, {.drawsOnRestart = true, .pausesWhenPaused = !c.pauseAtOnce});
    watch(source);
    ASSERT_TRUE(runUntil([&] { return source.seen().streaming; })) << failure;
    if (c.pauseAtOnce) source.pause();
    ASSERT_TRUE(runUntil([&] { return source.seen().pausedByDesktop; }, 8s)) << failure;
    // Paused for longer than asks are apart.
    ASSERT_TRUE(runUntil([&] { return !pauses.empty(); })) << "the pause was not reported";
    runUntil([] { return false; }, 3s);
    EXPECT_EQ(pauses, std::vector<bool>{true});
    EXPECT_EQ(source.seen().streamedWhilePausedByDesktop, 0);
    EXPECT_TRUE(pictures.empty());
    source.resume();
    ASSERT_TRUE(runUntil([&] { return !pictures.empty(); })) << failure;
    runUntil([] { return false; }, 3s);
    EXPECT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pauses, (std::vector<bool>{true, false}));
    EXPECT_EQ(failure, "");
    video.reset();
  }
}

}  // namespace
}  // namespace pellora::portal
