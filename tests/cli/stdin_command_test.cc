/*
 * Unit tests for the stdin command handling in stop_triggers: StdinCommand::isStop decides whether
 * a line is the stop command, decoded repairs ill-formed UTF-8, LineSplitter cuts incoming chunks
 * into lines under a byte limit, ignoredLineLog formats the message for a dropped overlong line,
 * and rawValue spells each StopReason. The splitter is driven by calling feed with each chunk and
 * an emit callback, then finish once input has closed. An overlong line is emitted as its first
 * previewBytes bytes, with overlong set and length holding the full byte count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder/cli/stop_triggers.h"

namespace pellora {
namespace {

// Surrounding spaces, including Unicode ones, are trimmed and extra fields are allowed, but cmd
// must be exactly the lowercase string "stop" inside a complete JSON object.
TEST(StdinCommand, RecognisesOnlyTheStopCommand) {
  const struct {
    std::string line;
    bool stops;
  } cases[] = {
      {R"({"cmd":"stop"})", true},
      {" \t{\"cmd\":\"stop\"}\t ", true},
      {"\xC2\xA0{\"cmd\":\"stop\"}\xE2\x80\x83", true},  // no-break and em space trimmed
      {R"({"cmd":"stop","extra":[1,2],"why":null})", true},
      {R"({"cmd":"Stop"})", false},
      {"stop", false},
      {R"({"cmd":["stop"]})", false},
      {R"({"cmd":1})", false},
      {R"({"command":"stop"})", false},
      {R"(["stop"])", false},
      {R"({"cmd":"stop")", false},
      {R"({"cmd":"capture","trigger":"manual"})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(StdinCommand::isStop(c.line), c.stops);
  }
}

TEST(StdinCommand, ReplacesInvalidUtf8) {
  // A lone 0xFF becomes the three-byte encoding of U+FFFD, while a well-formed sequence such as
  // "é" passes unchanged.
  EXPECT_EQ(StdinCommand::decoded("ok \xFF end"), "ok \xEF\xBF\xBD end");
  EXPECT_EQ(StdinCommand::decoded("caf\xC3\xA9"), "caf\xC3\xA9");
  // One replacement per maximal ill-formed part, as other decoders make it: a cut-off sequence
  // is one, a byte that cannot start or continue one is one each.
  EXPECT_EQ(StdinCommand::decoded("\xE2\x82x"), "\xEF\xBF\xBDx");
  // A four-byte sequence missing its last byte is one cut-off part, so it gets a single
  // replacement.
  EXPECT_EQ(StdinCommand::decoded("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  // 0xC0 cannot start any well-formed sequence, so it and the following 0xAF are each replaced.
  EXPECT_EQ(StdinCommand::decoded("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // ED followed by A0 would encode a surrogate, so all three bytes are replaced one by one.
  EXPECT_EQ(StdinCommand::decoded("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // U+0000 is a character like any other.
  EXPECT_EQ(StdinCommand::decoded(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(StdinCommand, LinesOverTheLimitAreCutAndNeverBuffered) {
  using Line = StdinCommand::LineSplitter::Line;
  constexpr std::size_t limit = 1000;
  const std::string atLimit(limit, 'a');
  // It starts with a real stop command and is 14 + 1000 = 1014 bytes, so anything that kept its
  // content would act on it.
  const std::string overLimit = "{\"cmd\":\"stop\"}" + std::string(limit, 'b');
  const std::string preview = overLimit.substr(0, StdinCommand::previewBytes);
  const struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool ends;  // input closes after the chunks
    // Each expected Line is {bytes, overlong, length}; length leaves out the terminator, so
    // "one\r\n" gives 3.
    std::vector<Line> lines;
  } cases[] = {
      {"two lines in one chunk, CRLF",
       {"one\r\ntwo\n"},
       false,
       {{"one", false, 3}, {"two", false, 3}}},
      {"a line at the limit is kept", {atLimit + "\n"}, false, {{atLimit, false, limit}}},
      {"one byte over: cut, then the next line whole",
       {overLimit.substr(0, 7), overLimit.substr(7) + "\nnext\n"},
       false,
       {{preview, true, overLimit.size()}, {"next", false, 4}}},
      {"over the limit within the preview's first chunk",
       {overLimit + "\n"},
       false,
       {{preview, true, overLimit.size()}}},
      {"unterminated last line at the end", {"tail"}, true, {{"tail", false, 4}}},
      {"unterminated overlong line at the end",
       {overLimit},
       true,
       {{preview, true, overLimit.size()}}},
      {"nothing after the last line end", {"x\n"}, true, {{"x", false, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdinCommand::LineSplitter splitter(limit);
    std::vector<Line> seen;
    const auto emit = [&](Line line) { seen.push_back(std::move(line)); };
    // The third case cuts the chunk after 7 bytes, so the limit is crossed in a later chunk.
    for (const std::string& chunk : c.chunks) splitter.feed(chunk, emit);
    // finish is needed to emit an unterminated last line, as the two end cases show.
    if (c.ends) splitter.finish(emit);
    ASSERT_EQ(seen.size(), c.lines.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].bytes, c.lines[i].bytes) << i;
      EXPECT_EQ(seen[i].overlong, c.lines[i].overlong) << i;
      EXPECT_EQ(seen[i].length, c.lines[i].length) << i;
    }
  }
}

TEST(StdinCommand, AnEndlessLineHoldsNoMoreThanTheLimit) {
  StdinCommand::LineSplitter splitter(4096);
  int lines = 0;
  const auto emit = [&](StdinCommand::LineSplitter::Line) { ++lines; };
  const std::string chunk(4000, 'z');
  // 2500 chunks of 4000 bytes make 10,000,000 bytes.
  for (int i = 0; i < 2500; ++i) {  // 10 MB without a line end
    splitter.feed(chunk, emit);
    // However long the line grows, at most twice the limit (8192 bytes) stays buffered.
    ASSERT_LE(splitter.buffered(), 2 * 4096u) << "after " << i << " chunks";
  }
  EXPECT_EQ(lines, 0);
  // The line end emits the whole 10 MB as one overlong line.
  splitter.feed("\n", emit);
  EXPECT_EQ(lines, 1);
}

TEST(StdinCommand, IgnoredOverlongLineIsLoggedCut) {
  const StdinCommand::LineSplitter::Line line{"{\"cmd\":", true, 3'000'000};
  // The limit in the message is 1048576, not a value carried by the Line itself.
  EXPECT_EQ(StdinCommand::ignoredLineLog(line),
            "ignored stdin line: {\"cmd\":... (3000000 bytes, over 1048576, cut)");
}

TEST(StopReason, RawValues) {
  // Reasons with more than one word are spelled in snake_case, e.g. stdinClosed as "stdin_closed".
  EXPECT_EQ(rawValue(StopReason::requested), "requested");
  EXPECT_EQ(rawValue(StopReason::signal), "signal");
  EXPECT_EQ(rawValue(StopReason::limit), "limit");
  EXPECT_EQ(rawValue(StopReason::stdinClosed), "stdin_closed");
  EXPECT_EQ(rawValue(StopReason::micLost), "mic_lost");
}

}  // namespace
}  // namespace pellora
