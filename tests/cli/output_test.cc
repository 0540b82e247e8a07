/*
 * Checks the one-line JSON that Output::line gives each protocol message, and the code, message
 * and exit status that each RecorderFailure carries. Every encoded line opens with the "v" and
 * "type" members, and the message's own members follow flat in the same object. Texts must come
 * out on one line, with control characters, quotes and backslashes escaped, raw UTF-8 kept and
 * invalid bytes replaced. Numbers must take their shortest round-tripping form, and non-finite
 * numbers throw EncodingError instead of being written. reportOf turns both a RecorderFailure and
 * any other exception into a FailureReport.
 */
#include "recorder/cli/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "recorder/cli/messages.h"
#include "recorder/cli/recorder_failure.h"
#include "recorder/cli/session_messages.h"

namespace pellora {
namespace {

TEST(Output, WrapsMembersFlatInTheEnvelope) {
  // A message with members keeps them after v and type in the one object; a message with no
  // members gives just the envelope.
  EXPECT_EQ(Output::line(AXTrustMessage{true}), R"({"v":1,"type":"axTrust","trusted":true})");
  EXPECT_EQ(Output::line(ScreenPickCancelledMessage{}), R"({"v":1,"type":"screenPickCancelled"})");
}

TEST(Output, WritesTextsAsTheReaderExpects) {
  const struct {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"/tmp/rec/a.wav", R"("/tmp/rec/a.wav")"},                     // slashes unescaped
      {"caf\xC3\xA9 \xE2\x80\xBA", "\"caf\xC3\xA9 \xE2\x80\xBA\""},  // raw UTF-8
      {"two\nlines\r", R"("two\nlines\r")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"bad \xFF\xFE byte", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD byte\""},  // U+FFFD each
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The error message only carries the text: its message member goes through the text encoder
    // being tested.
    const std::string line = Output::line(ErrorMessage{"c", c.text});
    EXPECT_EQ(line, R"({"v":1,"type":"error","code":"c","message":)" + c.encoded + "}");
    // No raw newline may appear in the line, since readers split the stream into messages at
    // newlines; the "two\nlines\r" case checks this.
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST(Output, WritesNumbersInTheirShortestForm) {
  // The expected 0.7 means the float's own shortest form is written; the same value widened to
  // double would need many more digits.
  EXPECT_EQ(Output::line(SelfTestMessage{"heard", 0.7f, {}}),
            R"({"v":1,"type":"selfTest","result":"heard","peak":0.7})");
  // 0.1 + 0.2 is not exactly 0.3 as a double, so all 17 significant digits are needed to read back
  // the same value.
  EXPECT_EQ(Output::line(ConvertedMessage{"a.wav", 0.1 + 0.2}),
            R"({"v":1,"type":"converted","path":"a.wav","seconds":0.30000000000000004})");
  // 9007199254740993 is 2^53 + 1, which no double can hold, so frames must go out as an integer;
  // 1e21 comes out in exponent form as 1e+21.
  EXPECT_EQ(
      Output::line(StoppedMessage{"a", 9007199254740993, 1e21, 0, "requested"}),
      R"({"v":1,"type":"stopped","path":"a","frames":9007199254740993,"seconds":1e+21,"failedWrites":0,"reason":"requested"})");
  // 4294967295, the largest 32-bit unsigned value, must not wrap negative, and an empty string is
  // still written as a member.
  EXPECT_EQ(Output::line(ScreenFrameMessage{1.5, 4294967295u, 128, 72, ""}),
            R"({"v":1,"type":"screenFrame","t":1.5,"window":4294967295,"w":128,"h":72,"gray":""})");
}

TEST(Output, RefusesNonFiniteNumbers) {
  // Non-finite values throw whether they sit in a double member, a float member, or an element
  // nested inside an array.
  EXPECT_THROW(Output::line(ConvertedMessage{"a", std::nan("")}), EncodingError);
  EXPECT_THROW(Output::line(SelfTestMessage{"heard", std::numeric_limits<float>::infinity(), {}}),
               EncodingError);
  DisplaysMessage displays;
  displays.displays.push_back({1, true, -std::numeric_limits<double>::infinity()});
  EXPECT_THROW(Output::line(displays), EncodingError);
}

TEST(RecorderFailure, CarriesCodeMessageAndStatus) {
  const struct {
    RecorderFailure failure;
    std::string code;
    std::string message;
    int status;
  } cases[] = {
      {RecorderFailure::badArguments("no command"), "bad_arguments", "Bad arguments: no command.",
       2},
      {RecorderFailure::deviceNotFound("usb."), "device_not_found",
       "The microphone wasn't found: usb..", 4},
      {RecorderFailure::captureFailed("x"), "capture_failed", "Recording failed: x.", 5},
      {RecorderFailure::fileIOFailed("y"), "file_io_failed", "Couldn't write the recording: y.", 6},
      {RecorderFailure::micPermissionDenied(), "mic_permission_denied",
       "Microphone access is off for Pellora.", 3},
      {RecorderFailure::limitReached(), "limit_reached",
       "The recording reached its time limit; the file is complete.", 7},
      {RecorderFailure::accessibilityNotTrusted(), "accessibility_not_trusted",
       "Accessibility is off for Pellora: System Settings \xE2\x80\xBA Privacy & Security "
       "\xE2\x80\xBA Accessibility.",
       8},
  };
  // Each factory fixes the code and status and appends a period to the message, so an argument
  // already ending in a dot, as "usb.", gives two.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.failure.code(), c.code);
    EXPECT_EQ(c.failure.message(), c.message);
    EXPECT_EQ(c.failure.exitStatus(), c.status);
    // reportOf must agree with the failure's own accessors.
    const FailureReport report = reportOf(c.failure);
    EXPECT_EQ(report.code, c.code);
    EXPECT_EQ(report.exitStatus, c.status);
  }
  // The same factory with the same text compares equal; a different factory with the same text
  // does not.
  EXPECT_EQ(RecorderFailure::captureFailed("a"), RecorderFailure::captureFailed("a"));
  EXPECT_NE(RecorderFailure::captureFailed("a"), RecorderFailure::fileIOFailed("a"));
}

TEST(RecorderFailure, OtherErrorsAreCaptureFailures) {
  // Any other exception becomes capture_failed with status 5, and its text is used unchanged
  // inside the capture message, with the period added.
  const FailureReport report = reportOf(std::runtime_error("read property 1684434036 failed"));
  EXPECT_EQ(report.code, "capture_failed");
  EXPECT_EQ(report.message, "Recording failed: read property 1684434036 failed.");
  EXPECT_EQ(report.exitStatus, 5);
}

}  // namespace
}  // namespace pellora
