// One frame of a 1280 × 800 window on the X server named by DISPLAY: the watch's path from a
// Damage report to a frame ready for the thumbnail (subtract the damage, read the named pixmap
// into a pooled shared-memory segment, hand the segment out as the frame, let it go) against a
// bare xcb_shm_get_image of the same pixmap into a segment. Run on the test desktop:
//
//   scripts/test-env build/release/bench/screens/screens_x11_bench
#include <benchmark/benchmark.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>

#include "recorder/screens/x11/x_connection.h"
#include "recorder/screens/x11/x_window_reader.h"
#include "recorder/screens/x11/xcb_server_resources.h"

namespace pellora::x11 {
namespace {

constexpr uint16_t kWidth = 1280;
constexpr uint16_t kHeight = 800;

// A mapped, painted window of this process, made once.
xcb_window_t benchWindow(Connection& connection) {
  static xcb_window_t window = 0;
  if (window != 0) return window;
  xcb_connection_t* c = connection.raw();
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  window = xcb_generate_id(c);
  const uint32_t values[] = {0x3366CC, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kWidth, kHeight, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, window);
  xcb_clear_area(c, 0, window, 0, 0, 0, 0);
  xcb::Reply<xcb_get_input_focus_reply_t>(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return window;
}

void BM_DamageToBgra(benchmark::State& state) {
  Connection* connection = Connection::get();
  if (connection == nullptr) return state.SkipWithError("no display");
  const xcb_window_t window = benchWindow(*connection);
  xcb_connection_t* c = connection->raw();
  WindowReader reader(*connection, window);
  DamageId damage(c, xcb_generate_id(c));
  xcb_damage_create(c, damage.get(), window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  for (auto _ : state) {
    xcb_damage_subtract(c, damage.get(), XCB_NONE, XCB_NONE);
    std::shared_ptr<const PixelBuffer> frame = reader.read();
    benchmark::DoNotOptimize(frame->data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 4);
}
BENCHMARK(BM_DamageToBgra)->Unit(benchmark::kMillisecond);

void BM_BareShmGetImage(benchmark::State& state) {
  Connection* connection = Connection::get();
  if (connection == nullptr) return state.SkipWithError("no display");
  const xcb_window_t window = benchWindow(*connection);
  xcb_connection_t* c = connection->raw();
  xcb_composite_redirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  PixmapId pixmap(c, xcb_generate_id(c));
  xcb_composite_name_window_pixmap(c, window, pixmap.get());
  ShmSegment segment = ShmSegment::attach(c, size_t(kWidth) * kHeight * 4);
  if (!segment) return state.SkipWithError("no MIT-SHM");
  for (auto _ : state) {
    xcb::Reply<xcb_shm_get_image_reply_t> reply(
        xcb_shm_get_image_reply(c,
                                xcb_shm_get_image(c, pixmap.get(), 0, 0, kWidth, kHeight, ~0u,
                                                  XCB_IMAGE_FORMAT_Z_PIXMAP, segment.seg(), 0),
                                nullptr));
    benchmark::DoNotOptimize(reply.get());
  }
  xcb_composite_unredirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 4);
}
BENCHMARK(BM_BareShmGetImage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellora::x11
