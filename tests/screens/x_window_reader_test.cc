// The X window reader against the display of the test desktop (scripts/test-env): frames are
// handed out in the memory the server wrote, so a held frame must keep its pixels while later
// frames are read, and its memory must serve again once it is let go. Skipped without a display.
#include "recorder/screens/x11/x_window_reader.h"

#include <gtest/gtest.h>

#include <array>

namespace pellora::x11 {
namespace {

constexpr uint16_t kWidth = 64;
constexpr uint16_t kHeight = 48;

// B, G, R of the pixel in the middle.
std::array<uint8_t, 3> middle(const PixelBuffer& buffer) {
  const uint8_t* pixel = buffer.data() + size_t(buffer.height() / 2) * buffer.rowBytes() +
                         size_t(buffer.width() / 2) * 4;
  return {pixel[0], pixel[1], pixel[2]};
}

class WindowReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection = Connection::get();
    if (connection == nullptr || !connection->hasComposite()) GTEST_SKIP() << "no X display";
    xcb_connection_t* c = connection->raw();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (screen->root_depth != 24) GTEST_SKIP() << "the root is not of depth 24";
    window = xcb_generate_id(c);
    const uint32_t values[] = {0x3366CC, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    paint(0x3366CC);
  }
  void TearDown() override {
    if (window != 0) xcb_destroy_window(connection->raw(), window);
  }
  void paint(uint32_t rgb) {
    xcb_connection_t* c = connection->raw();
    xcb_change_window_attributes(c, window, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c, 0, window, 0, 0, 0, 0);
    // A round trip: the server has drawn before the next read.
    xcb::Reply<xcb_get_input_focus_reply_t>(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  Connection* connection = nullptr;
  xcb_window_t window = 0;
};

TEST_F(WindowReaderTest, AHeldFrameKeepsItsPixelsAndItsMemoryServesAgainOnceLetGo) {
  WindowReader reader(*connection, window);
  std::shared_ptr<const PixelBuffer> first = reader.read();
  ASSERT_EQ(first->width(), kWidth);
  ASSERT_EQ(first->height(), kHeight);
  // Depth 24: the fourth byte means nothing, and says so.
  EXPECT_EQ(first->pixelFormat(), kPixelFormatBGRX);
  EXPECT_EQ(middle(*first), (std::array<uint8_t, 3>{0xCC, 0x66, 0x33}));

  paint(0x00FF80);
  const std::shared_ptr<const PixelBuffer> second = reader.read();
  EXPECT_NE(second->data(), first->data());
  EXPECT_EQ(middle(*second), (std::array<uint8_t, 3>{0x80, 0xFF, 0x00}));
  EXPECT_EQ(middle(*first), (std::array<uint8_t, 3>{0xCC, 0x66, 0x33}));

  const uint8_t* firstMemory = first->data();
  first.reset();
  const std::shared_ptr<const PixelBuffer> third = reader.read();
  EXPECT_EQ(middle(*third), (std::array<uint8_t, 3>{0x80, 0xFF, 0x00}));
  if (connection->sharedMemory().enabled()) {
    EXPECT_EQ(third->data(), firstMemory);
  }

  // Without Composite the picker reads what is on screen, the same way.
  const std::shared_ptr<const PixelBuffer> onScreen = readOnScreen(*connection, window);
  EXPECT_EQ(onScreen->pixelFormat(), kPixelFormatBGRX);
  EXPECT_EQ(middle(*onScreen), (std::array<uint8_t, 3>{0x80, 0xFF, 0x00}));
}

}  // namespace
}  // namespace pellora::x11
