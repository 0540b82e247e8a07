// What the ScreenCast portal answers, read out of its GVariants (the permission store's entries
// and the window manager's description of a granted window included), and a frame of its video
// copied out with the crop applied.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>
#include <vector>

#include "recorder/common/glib_ptr.h"
#include "recorder/screens/portal/portal_frame.h"
#include "recorder/screens/portal/portal_responses.h"

namespace pellora::portal {
namespace {

GVariantPtr parse(const char* text) {
  GError* error = nullptr;
  GVariantPtr value(g_variant_parse(nullptr, text, nullptr, nullptr, &error));
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  return value;
}

TEST(PortalResponses, StartResultsTable) {
  struct Case {
    const char* results;
    StartResults expected;
  };
  const std::vector<Case> cases = {
      // GNOME's answer for one window, with a kept choice.
      {"{'streams': <[(uint32 57, {'position': <(0, 0)>, 'size': <(640, 400)>,"
       " 'source_type': <uint32 2>})]>, 'restore_token': <'8c1f-token'>,"
       " 'persist_mode': <uint32 2>}",
       {{CastStream{57, 640, 400, 2}}, "8c1f-token"}},
      // No choice kept, no size said.
      {"{'streams': <[(uint32 9, @a{sv} {})]>}", {{CastStream{9, {}, {}, 0}}, {}}},
      // An empty token is no token; a size of zero is no size.
      {"{'streams': <[(uint32 3, {'size': <(0, 0)>})]>, 'restore_token': <''>}",
       {{CastStream{3, {}, {}, 0}}, {}}},
      // Members of the wrong type are left out rather than failing.
      {"{'streams': <'none'>, 'restore_token': <uint32 5>}", {}},
      {"@a{sv} {}", {}},
  };
  for (const Case& c : cases) {
    GVariantPtr results = parse(c.results);
    ASSERT_TRUE(results) << c.results;
    EXPECT_EQ(parseStartResults(results.get()), c.expected) << c.results;
  }
}

TEST(PortalResponses, ResponseCodesAndHandles) {
  EXPECT_EQ(responseCode(0), ResponseCode::success);
  EXPECT_EQ(responseCode(1), ResponseCode::cancelled);
  EXPECT_EQ(responseCode(2), ResponseCode::ended);
  EXPECT_EQ(responseCode(7), ResponseCode::ended);

  EXPECT_EQ(requestPath(":1.42", "pellora7"),
            "/org/freedesktop/portal/desktop/request/1_42/pellora7");
  EXPECT_EQ(sessionPath(":1.42", "pellora8"),
            "/org/freedesktop/portal/desktop/session/1_42/pellora8");
  GVariantPtr asString =
      parse("{'session_handle': <'/org/freedesktop/portal/desktop/session/1_4/s'>}");
  EXPECT_EQ(parseSessionHandle(asString.get()), "/org/freedesktop/portal/desktop/session/1_4/s");
  GVariantPtr asPath = parse("{'session_handle': <objectpath '/a/b'>}");
  EXPECT_EQ(parseSessionHandle(asPath.get()), "/a/b");
  GVariantPtr none = parse("@a{sv} {}");
  EXPECT_EQ(parseSessionHandle(none.get()), std::nullopt);
}

TEST(PortalResponses, GrantedWindowFromThePermissionStore) {
  GVariantPtr window = parse(
      "<('GNOME', uint32 1, <(int64 1, int64 2, [(uint32 0, uint32 2, <('org.example.Green',"
      " 'Pellora Green')>)])>)>");
  EXPECT_EQ(parseGrantedWindow(window.get()),
            (GrantedWindow{"org.example.Green", "Pellora Green", {}}));
  GVariantPtr noApp =
      parse("('GNOME', uint32 1, <(int64 1, int64 2, [(uint32 0, uint32 2, <('', 'Title')>)])>)");
  EXPECT_EQ(parseGrantedWindow(noApp.get()), (GrantedWindow{{}, "Title", {}}));
  GVariantPtr standIn = parse(
      "('GNOME', uint32 1, <(int64 1, int64 2, [(uint32 0, uint32 2, <('window:2', 'T')>)])>)");
  EXPECT_EQ(parseGrantedWindow(standIn.get()), (GrantedWindow{{}, "T", {}}));
  // The shell's ids are desktop files' names: the app is the id they stand for.
  GVariantPtr file = parse(
      "('GNOME', uint32 1, <(int64 1, int64 2, [(uint32 0, uint32 2, <('org.example.Green.desktop',"
      " 'T')>)])>)");
  EXPECT_EQ(parseGrantedWindow(file.get()), (GrantedWindow{"org.example.Green", "T", {}}));
  // A monitor, another vendor's entry, and two sources say nothing of one window.
  for (const char* other :
       {"('GNOME', uint32 1, <(int64 1, int64 2, [(uint32 0, uint32 1, <'Virtual-1'>)])>)",
        "('KDE', uint32 1, <(int64 1, int64 2, [(uint32 0, uint32 2, <('a', 'b')>)])>)",
        "('GNOME', uint32 1, <(int64 1, int64 2, [(uint32 0, uint32 2, <('a', 'b')>),"
        " (uint32 1, uint32 2, <('c', 'd')>)])>)"}) {
    GVariantPtr data = parse(other);
    EXPECT_EQ(parseGrantedWindow(data.get()), std::nullopt) << other;
  }
}

// Qt's stream encoding, as KDE's portal writes its restore data: big-endian numbers, strings
// as a byte length and UTF-16BE (the texts here are ASCII).
std::vector<uint8_t> u32(uint32_t value) {
  return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}
std::vector<uint8_t> utf16(std::string_view ascii) {
  std::vector<uint8_t> bytes;
  for (char c : ascii) bytes.insert(bytes.end(), {0, uint8_t(c)});
  return bytes;
}
std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> bytes;
  for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}
std::vector<uint8_t> qstring(std::string_view ascii) {
  return joined({u32(uint32_t(ascii.size() * 2)), utf16(ascii)});
}
// A QVariant's header: its type id and a clear null flag.
std::vector<uint8_t> variantOf(uint32_t type) { return joined({u32(type), {0}}); }

constexpr const char* kKWinWindow = "{b51f1ab5-51c3-4ad5-a07c-0a68ea1775e7}";

// KDE's restore data for one window, byte for byte as Plasma 5.27 keeps it: two entries;
// "outputs", a QVariantList (type 9), not null, empty; "windows", a QStringList (type 11), not
// null, of one string: KWin's uuid of the window.
std::vector<uint8_t> kdeOneWindow() {
  return joined({{0, 0, 0, 2},
                 {0, 0, 0, 0x0e},
                 utf16("outputs"),
                 {0, 0, 0, 9, 0, 0, 0, 0, 0},
                 {0, 0, 0, 0x0e},
                 utf16("windows"),
                 {0, 0, 0, 0x0b, 0, 0, 0, 0, 1},
                 {0, 0, 0, 0x4c},
                 utf16(kKWinWindow)});
}

// The permission store's data of a KDE entry, boxed as Lookup answers it.
GVariantPtr kdeEntry(const std::vector<uint8_t>& blob) {
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, blob.data(), blob.size(), 1);
  return GVariantPtr(
      g_variant_ref_sink(g_variant_new_variant(g_variant_new("(suv)", "KDE", 1u, bytes))));
}

TEST(PortalResponses, KdeEntryNamesKWinsWindow) {
  const std::vector<uint8_t> blob = kdeOneWindow();
  GVariantPtr entry = kdeEntry(blob);
  EXPECT_EQ(parseGrantedWindow(entry.get()), (GrantedWindow{{}, {}, kKWinWindow}));

  // Cut short anywhere, or followed by more, it names no window.
  for (size_t size = 0; size < blob.size(); ++size) {
    GVariantPtr cut = kdeEntry(std::vector<uint8_t>(blob.begin(), blob.begin() + size));
    EXPECT_EQ(parseGrantedWindow(cut.get()), std::nullopt) << size << " bytes";
  }
  std::vector<uint8_t> longer = blob;
  longer.push_back(0);
  GVariantPtr more = kdeEntry(longer);
  EXPECT_EQ(parseGrantedWindow(more.get()), std::nullopt);
}

TEST(PortalResponses, KdeEntriesOfOtherThanOneWindowNameNone) {
  const auto windows = [](std::initializer_list<std::vector<uint8_t>> ids) {
    std::vector<uint8_t> list = joined({variantOf(11), u32(uint32_t(ids.size()))});
    for (const auto& id : ids) list.insert(list.end(), id.begin(), id.end());
    return list;
  };
  const std::vector<uint8_t> noOutputs = joined({variantOf(9), u32(0)});
  const std::vector<uint8_t> oneOutput =
      joined({variantOf(9), u32(1), variantOf(10), qstring("DP-1")});
  // Lists within lists, deeper than any restore data.
  std::vector<uint8_t> deep;
  for (int i = 0; i < 100; ++i) deep = joined({deep, variantOf(9), u32(1)});
  deep = joined({deep, variantOf(9), u32(0)});
  const struct {
    const char* what;
    std::vector<uint8_t> blob;
  } cases[] = {
      {"two windows", joined({u32(2), qstring("outputs"), noOutputs, qstring("windows"),
                              windows({qstring(kKWinWindow), qstring("{0d7e}")})})},
      {"a monitor only",
       joined({u32(2), qstring("outputs"), oneOutput, qstring("windows"), windows({})})},
      {"a monitor and a window", joined({u32(2), qstring("outputs"), oneOutput, qstring("windows"),
                                         windows({qstring(kKWinWindow)})})},
      {"a null window id", joined({u32(1), qstring("windows"), windows({u32(0xFFFFFFFF)})})},
      {"windows as one string",
       joined({u32(1), qstring("windows"), variantOf(10), qstring(kKWinWindow)})},
      {"a count past the end",
       joined({u32(1), qstring("windows"), variantOf(11), u32(0xFFFFFFFF), qstring(kKWinWindow)})},
      {"a string past the end",
       joined({u32(1), qstring("windows"), variantOf(11), u32(1), u32(0x7FFFFFFE)})},
      {"a type not read", joined({u32(2), qstring("outputs"), variantOf(17), u32(0),
                                  qstring("windows"), windows({qstring(kKWinWindow)})})},
      {"a lone surrogate",
       joined({u32(1), qstring("windows"), variantOf(11), u32(1), u32(2), {0xD8, 0x00}})},
      {"nested too deep", joined({u32(2), qstring("outputs"), deep, qstring("windows"),
                                  windows({qstring(kKWinWindow)})})},
  };
  for (const auto& c : cases) {
    GVariantPtr entry = kdeEntry(c.blob);
    EXPECT_EQ(parseGrantedWindow(entry.get()), std::nullopt) << c.what;
  }
  // The same map under another version is another format.
  const std::vector<uint8_t> blob = kdeOneWindow();
  GVariantPtr laterVersion(g_variant_ref_sink(
      g_variant_new("(suv)", "KDE", 2u,
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, blob.data(), blob.size(), 1))));
  EXPECT_EQ(parseGrantedWindow(laterVersion.get()), std::nullopt);
}

TEST(PortalResponses, WindowManagerInfoFillsWhatTheEntryLeftOut) {
  const auto isInstalled = [](const std::string& id) { return id == "org.example.Green"; };
  const GrantedWindow kde{{}, {}, kKWinWindow};
  const struct {
    GrantedWindow window;
    const char* info;
    GrantedWindow expected;
  } cases[] = {
      // KWin's answer for a window of no installed application.
      {kde,
       "{'caption': <'Probe One'>, 'desktopFile': <'window.py'>, 'resourceClass': <'window.py'>,"
       " 'width': <640.0>, 'height': <480.0>, 'uuid': <'{b51f1ab5-51c3-4ad5-a07c-0a68ea1775e7}'>}",
       {{}, "Probe One", kKWinWindow}},
      {kde,
       "{'caption': <'Notes'>, 'desktopFile': <'org.example.Green'>}",
       {"org.example.Green", "Notes", kKWinWindow}},
      {kde,
       "{'desktopFile': <'org.example.Green.desktop'>}",
       {"org.example.Green", {}, kKWinWindow}},
      {kde, "{'caption': <''>, 'desktopFile': <'/usr/share/applications/org.example.Green'>}", kde},
      {kde, "{'caption': <uint32 3>, 'desktopFile': <['org.example.Green']>}", kde},
      // KWin's answer for a window it does not know.
      {kde, "@a{sv} {}", kde},
      // What the entry named stays.
      {{"org.example.Blue", "Kept", {}},
       "{'caption': <'Other'>, 'desktopFile': <'org.example.Green'>}",
       {"org.example.Blue", "Kept", {}}},
  };
  for (const auto& c : cases) {
    GVariantPtr info = parse(c.info);
    ASSERT_TRUE(info) << c.info;
    EXPECT_EQ(withWindowManagerInfo(c.window, info.get(), isInstalled), c.expected) << c.info;
  }
}

// A 4x3 frame whose pixel (x, y) holds bytes {x, y, 0x80, 0x11} with two bytes of row padding.
std::vector<uint8_t> frame() {
  std::vector<uint8_t> bytes(3 * 18, 0xEE);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      uint8_t* p = &bytes[y * 18 + x * 4];
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = 0x80;
      p[3] = 0x11;
    }
  }
  return bytes;
}

TEST(PortalFrame, CopiesTheCropRegionAsOpaqueBgra) {
  const std::vector<uint8_t> bytes = frame();
  FrameLayout layout{FrameFormat::bgrx, 4, 3, 18, 0, bytes.size()};
  const auto cropped = convertFrame(bytes.data(), bytes.size(), layout, PixelRect{1, 1, 2, 2});
  ASSERT_TRUE(cropped);
  ASSERT_EQ(cropped->width(), 2);
  ASSERT_EQ(cropped->height(), 2);
  const uint8_t* row1 = cropped->data() + cropped->rowBytes();
  // Pixel (1, 1) of the crop is (2, 2) of the frame; the padding byte became opaque alpha.
  EXPECT_EQ(std::vector<uint8_t>(row1 + 4, row1 + 8), (std::vector<uint8_t>{2, 2, 0x80, 0xFF}));

  // RGB order swaps into BGRA.
  layout.format = FrameFormat::rgba;
  const auto swapped = convertFrame(bytes.data(), bytes.size(), layout, std::nullopt);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->width(), 4);
  const uint8_t* last = swapped->data() + 2 * swapped->rowBytes() + 3 * 4;
  EXPECT_EQ(std::vector<uint8_t>(last, last + 4), (std::vector<uint8_t>{0x80, 2, 3, 0xFF}));
}

TEST(PortalFrame, RegionsAndShortBuffersTable) {
  struct Case {
    std::optional<PixelRect> crop;
    PixelRect visible;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {0, 0, 4, 3}},
      {PixelRect{0, 0, 0, 0}, {0, 0, 4, 3}},  // an unset crop
      {PixelRect{2, 1, 9, 9}, {2, 1, 2, 2}},  // clamped to the frame
      {PixelRect{7, 7, 2, 2}, {0, 0, 4, 3}},  // outside: the whole frame
  };
  for (const Case& c : cases) EXPECT_EQ(visibleRegion(4, 3, c.crop), c.visible);

  const std::vector<uint8_t> bytes = frame();
  const FrameLayout whole{FrameFormat::bgra, 4, 3, 18, 0, bytes.size()};
  // The last row needs only its pixels, not its padding.
  FrameLayout tight = whole;
  tight.size = 2 * 18 + 16;
  EXPECT_TRUE(convertFrame(bytes.data(), bytes.size(), tight, std::nullopt));
  tight.size -= 1;
  EXPECT_FALSE(convertFrame(bytes.data(), bytes.size(), tight, std::nullopt));
  // A crop within the valid rows fits where the whole frame does not.
  EXPECT_TRUE(convertFrame(bytes.data(), bytes.size(), tight, PixelRect{0, 0, 4, 2}));
  FrameLayout narrow = whole;
  narrow.stride = 12;  // less than a row of pixels
  EXPECT_FALSE(convertFrame(bytes.data(), bytes.size(), narrow, std::nullopt));
  FrameLayout beyond = whole;
  beyond.offset = bytes.size() + 1;
  EXPECT_FALSE(convertFrame(bytes.data(), bytes.size(), beyond, std::nullopt));
}

}  // namespace
}  // namespace pellora::portal
