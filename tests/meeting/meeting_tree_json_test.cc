/*
 * Checks the JSON form of MeetingTree dumps. Compact encoding uses sorted keys, explicit nulls,
 * raw UTF-8 and UTC dates; the pretty file form decodes to the same tree. Decoding accepts absent
 * optional keys, keeps a foreign schema and reapplies MeetingNode's editable-role rule. It rejects
 * any malformed dump whole and enforces a nesting limit. Encoding refuses values that would not
 * read back and replaces invalid UTF-8. The last test covers parseIso8601 and iso8601, which the
 * dump's capturedAt field relies on. sampleTree supplies one window holding a non-ASCII row and an
 * editable field.
 */
#include "recorder/meeting/meeting_tree_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pellora {
namespace {

using namespace std::chrono;

MeetingTree sampleTree() {
  // Built through make so the text field follows the editable rule like a captured node would.
  MeetingNode field = MeetingNode::make({"AXTextField",
                                         std::nullopt,
                                         std::nullopt,
                                         "Chat",
                                         std::nullopt,
                                         std::nullopt,
                                         std::nullopt,
                                         {}});
  MeetingNode row{"AXRow",      std::nullopt, "row/1",      "Zoë Ødegård 😀",
                  std::nullopt, "on",         std::nullopt, {}};
  // Built directly, not through make. The empty description must encode as "" and stay distinct
  // from null.
  MeetingNode window{"AXWindow", "AXStandardWindow", std::nullopt, "Meeting | Teams",
                     "",         std::nullopt,       "help",       {row, field}};
  // The tree keeps capturedAt whole seconds, matching the seconds-only date format.
  return MeetingTree::make(MeetingApp::teams, "25.1/beta", sys_days{2025y / March / 4} + 9h + 15min,
                           std::nullopt, {5, 12.3, true}, {window});
}

TEST(MeetingTreeJsonTest, EncodesSortedKeysNullsRawTextAndUtcDate) {
  const std::string expected =
      R"({"app":"teams","appVersion":"25.1/beta","capturedAt":"2025-03-04T09:15:00Z",)"
      R"("note":null,"os":"linux","schema":"pellora.meeting-tree.v1",)"
      R"("walk":{"ms":12.3,"nodes":5,"truncated":true},"windows":[{"children":[)"
      R"({"children":[],"description":null,"help":null,"id":"row/1","role":"AXRow",)"
      R"("subrole":null,"title":"Zoë Ødegård 😀","value":"on"},)"
      R"({"children":[],"description":null,"help":null,"id":null,"role":"AXTextField",)"
      R"("subrole":null,"title":"Chat","value":null}],)"
      R"("description":"","help":"help","id":null,"role":"AXWindow",)"
      R"("subrole":"AXStandardWindow","title":"Meeting | Teams","value":null}]})";
  // Keys are sorted at every level and absent optionals appear as null. "/" stays unescaped, and
  // os and schema appear although sampleTree never passed them.
  EXPECT_EQ(encodeMeetingTree(sampleTree()), expected);
}

TEST(MeetingTreeJsonTest, PrettyFileEncodingHasOneKeyPerLine) {
  const std::string file = encodeMeetingTreeFile(sampleTree());
  // Pretty output indents by two spaces per level and puts one key on each line.
  EXPECT_TRUE(file.starts_with("{\n  \"app\": \"teams\",\n  \"appVersion\": \"25.1/beta\",\n"))
      << file;
  EXPECT_NE(file.find("\n  \"walk\": {\n    \"ms\": 12.3,\n    \"nodes\": 5,\n"),
            std::string::npos);
  EXPECT_EQ(decodeMeetingTree(file), sampleTree());
}

TEST(MeetingTreeJsonTest, RoundTripsThroughBothEncoders) {
  MeetingTree tree = sampleTree();
  // Newline, quote, backslash, slash and tab must all survive escaping.
  tree.note = "line\nbreak \"quoted\" \\ / tab\t";
  tree.appVersion.reset();
  // 0.1 has no exact binary form, so this checks that ms is written with enough digits to read
  // back equal.
  tree.walk = {0, 0.1, false};
  EXPECT_EQ(decodeMeetingTree(encodeMeetingTree(tree)), tree);
  EXPECT_EQ(decodeMeetingTree(encodeMeetingTreeFile(tree)), tree);
}

TEST(MeetingTreeJsonTest, DecodesOptionalKeysAndKeepsForeignSchema) {
  const MeetingTree tree = decodeMeetingTree(
      R"({"schema":"other.v9","app":"meet","os":"macos","capturedAt":"2024-02-29T23:59:59Z",)"
      R"("walk":{"nodes":2,"ms":3,"truncated":false},)"
      R"("windows":[{"role":"AXWindow","title":null,"children":null},{"role":"AXSheet"}]})");
  EXPECT_EQ(tree.schema, "other.v9");
  EXPECT_EQ(tree.os, "macos");
  EXPECT_EQ(tree.app, MeetingApp::meet);
  EXPECT_EQ(tree.appVersion, std::nullopt);
  EXPECT_EQ(tree.note, std::nullopt);
  EXPECT_EQ(tree.capturedAt, sys_days{2024y / February / 29} + 23h + 59min + 59s);
  EXPECT_EQ(tree.walk, (MeetingTree::Walk{2, 3.0, false}));
  ASSERT_EQ(tree.windows.size(), 2u);
  EXPECT_EQ(tree.windows[0], MeetingNode{"AXWindow"});
  EXPECT_EQ(tree.windows[1], MeetingNode{"AXSheet"});
}

// Decoding runs nodes through the same rule as make: the text field loses value and children, and
// "Document" loses only its value.
TEST(MeetingTreeJsonTest, DecodedEditableNodesLoseTheirValue) {
  const MeetingTree tree = decodeMeetingTree(
      R"({"schema":"s","app":"zoom","os":"linux","capturedAt":"2025-01-01T00:00:00Z",)"
      R"("walk":{"nodes":3,"ms":1.5,"truncated":false},"windows":[)"
      R"({"role":"AXTextField","value":"secret","children":[{"role":"AXStaticText"}]},)"
      R"({"role":"Document","value":"secret","children":[{"role":"AXStaticText"}]}]})");
  ASSERT_EQ(tree.windows.size(), 2u);
  EXPECT_EQ(tree.windows[0], MeetingNode{"AXTextField"});
  EXPECT_EQ(tree.windows[1].value, std::nullopt);
  EXPECT_EQ(tree.windows[1].children.size(), 1u);
}

// Each case breaks one rule in an otherwise valid dump, and every one throws rather than yielding
// a partial tree. App names are case-sensitive, dates need the "T" separator, whole seconds and a
// real calendar day, and walk fields must be exactly an integer, a number and a bool.
TEST(MeetingTreeJsonTest, RejectsMalformedDumpsWhole) {
  const std::string walk = R"("walk":{"nodes":1,"ms":1,"truncated":false})";
  const std::string head = R"("schema":"s","app":"teams","os":"o",)";
  const std::string date = R"("capturedAt":"2025-01-01T00:00:00Z",)";
  const std::string windows = R"("windows":[])";
  const struct {
    const char* name;
    std::string json;
  } cases[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"missing schema", R"({"app":"teams","os":"o",)" + date + walk + "," + windows + "}"},
      {"missing os", R"({"schema":"s","app":"teams",)" + date + walk + "," + windows + "}"},
      {"missing capturedAt", "{" + head + walk + "," + windows + "}"},
      {"missing walk", "{" + head + date + windows + "}"},
      {"missing windows", "{" + head + date + walk + "}"},
      {"unknown app",
       R"({"schema":"s","app":"Teams","os":"o",)" + date + walk + "," + windows + "}"},
      {"app not a string",
       R"({"schema":"s","app":1,"os":"o",)" + date + walk + "," + windows + "}"},
      {"malformed date",
       "{" + head + R"("capturedAt":"2025-01-01 00:00:00Z",)" + walk + "," + windows + "}"},
      {"impossible date",
       "{" + head + R"("capturedAt":"2025-02-29T00:00:00Z",)" + walk + "," + windows + "}"},
      {"fractional seconds",
       "{" + head + R"("capturedAt":"2025-01-01T00:00:00.5Z",)" + walk + "," + windows + "}"},
      {"walk lacks ms",
       "{" + head + date + R"("walk":{"nodes":1,"truncated":false},)" + windows + "}"},
      {"walk nodes not an integer",
       "{" + head + date + R"("walk":{"nodes":1.5,"ms":1,"truncated":false},)" + windows + "}"},
      {"walk nodes beyond 64 bits",
       "{" + head + date + R"("walk":{"nodes":18446744073709551615,"ms":1,"truncated":false},)" +
           windows + "}"},
      {"truncated not a bool",
       "{" + head + date + R"("walk":{"nodes":1,"ms":1,"truncated":0},)" + windows + "}"},
      {"node lacks role", "{" + head + date + walk + R"(,"windows":[{"title":"x"}]})"},
      {"node role null", "{" + head + date + walk + R"(,"windows":[{"role":null}]})"},
      {"node text not a string",
       "{" + head + date + walk + R"(,"windows":[{"role":"r","title":5}]})"},
      {"children not an array",
       "{" + head + date + walk + R"(,"windows":[{"role":"r","children":{}}]})"},
      {"window not an object", "{" + head + date + walk + R"(,"windows":["w"]})"},
      {"note not a string", "{" + head + date + walk + R"(,"note":false,)" + windows + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(decodeMeetingTree(c.json), MeetingTreeDecodingError);
  }
}

TEST(MeetingTreeJsonTest, RejectsNodesNestedBeyondTheDepthLimit) {
  // Builds nodes nested the given number of levels deep. For 2 levels the windows array is
  // [{"role":"r","children":[{"role":"r","children":[]}]}], and the final "]}" closes the windows
  // array and the root.
  const auto nested = [](std::size_t levels) {
    std::string json =
        R"({"schema":"s","app":"teams","os":"o","capturedAt":"2025-01-01T00:00:00Z",)"
        R"("walk":{"nodes":1,"ms":1,"truncated":false},"windows":[)";
    for (std::size_t i = 0; i < levels; ++i) json += R"({"role":"r","children":[)";
    for (std::size_t i = 0; i < levels; ++i) json += "]}";
    return json + "]}";
  };
  EXPECT_NO_THROW(decodeMeetingTree(nested(kMaxDumpDepth)));
  // The limit is inclusive. A much deeper input fails the same way, as a decoding error.
  EXPECT_THROW(decodeMeetingTree(nested(kMaxDumpDepth + 1)), MeetingTreeDecodingError);
  EXPECT_THROW(decodeMeetingTree(nested(20000)), MeetingTreeDecodingError);
}

TEST(MeetingTreeJsonTest, RefusesToWriteWhatCouldNotBeReadBack) {
  MeetingTree tree = sampleTree();
  tree.walk.ms = std::numeric_limits<double>::quiet_NaN();
  // NaN has no JSON number form, so the encoder throws instead of writing it.
  EXPECT_THROW(encodeMeetingTree(tree), MeetingTreeEncodingError);
  tree = sampleTree();
  tree.capturedAt = sys_days{year{10000} / 1 / 1};
  // parseIso8601 accepts only years 0000 to 9999, so a year-10000 time could not be read back.
  EXPECT_THROW(encodeMeetingTree(tree), MeetingTreeEncodingError);
}

TEST(MeetingTreeJsonTest, ReplacesInvalidUtf8WhenEncoding) {
  MeetingTree tree = sampleTree();
  tree.note = std::string("bad \xFF byte");
  const MeetingTree back = decodeMeetingTree(encodeMeetingTree(tree));
  // The invalid byte becomes U+FFFD, so the encoded text is valid UTF-8 and decodes.
  EXPECT_EQ(back.note, "bad \uFFFD byte");
}

TEST(Iso8601Test, ParsesInternetDateTimes) {
  const struct {
    const char* text;
    std::optional<sys_seconds> time;
  } cases[] = {
      {"2025-03-04T09:15:00Z", sys_days{2025y / March / 4} + 9h + 15min},
      {"2025-03-04t09:15:00z", sys_days{2025y / March / 4} + 9h + 15min},
      {"2025-03-04T10:15:00+01:00", sys_days{2025y / March / 4} + 9h + 15min},
      {"2025-03-03T23:45:00-09:30", sys_days{2025y / March / 4} + 9h + 15min},
      {"0000-01-01T00:00:00Z", sys_days{year{0} / 1 / 1}},
      {"9999-12-31T23:59:59Z", sys_days{year{9999} / 12 / 31} + 23h + 59min + 59s},
      {"0000-01-01T00:00:00+00:01", std::nullopt},  // before year 0 in UTC
      {"9999-12-31T23:59:59-00:01", std::nullopt},  // after year 9999 in UTC
      {"2025-03-04T09:15:00", std::nullopt},
      {"2025-03-04T24:00:00Z", std::nullopt},
      {"2025-03-04T09:60:00Z", std::nullopt},
      {"2025-03-04T09:15:60Z", std::nullopt},
      {"2025-13-04T09:15:00Z", std::nullopt},
      {"2023-02-29T09:15:00Z", std::nullopt},
      {"2025-03-04T09:15:00+0100", std::nullopt},
      {"+025-03-04T09:15:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseIso8601(c.text), c.time);
    if (c.time) {
      // Every accepted time must survive formatting with iso8601 and parsing again.
      EXPECT_EQ(parseIso8601(iso8601(*c.time)), c.time);
    }
  }
  // The year is zero-padded to four digits and the output always ends in "Z".
  EXPECT_EQ(iso8601(sys_days{year{5} / 1 / 2} + 3h + 4min + 5s), "0005-01-02T03:04:05Z");
}

}  // namespace
}  // namespace pellora
