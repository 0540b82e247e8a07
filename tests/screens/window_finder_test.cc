/*
 * Tests the two steps that pick which windows to record. TitlePatterns searches a title with
 * regular expressions, and WindowFinder::select filters and orders a window list using one such
 * set for inclusion and an optional one for exclusion. Each case builds windows with the helper
 * below and passes the process set {100}. It then compares the kind of the result and the chosen
 * ids in their order. The final test checks that whole windows, not just their ids, take part in
 * equality.
 */
#include "recorder/screens/window_finder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder/screens/title_patterns.h"

namespace pellora {
namespace {

// Builds a window owned by process 100 on layer 0 by default, so it passes the {100} process
// filter unless a case sets another pid. The braces follow WindowInfo's field order (id, pid,
// title, layer, width, height), which differs from the order of the parameters.
WindowInfo window(uint32_t id, std::optional<std::string> title, double width, double height,
                  int64_t layer = 0, int32_t pid = 100) {
  return {id, pid, std::move(title), layer, width, height};
}

// Keeps the order of the selection, so the expected id lists also check the ranking.
std::vector<uint32_t> idsOf(const WindowSelection& selection) {
  std::vector<uint32_t> ids;
  for (const WindowInfo& w : selection.windows) ids.push_back(w.id);
  return ids;
}

// "^Meet$" fails and "^Weekly Meeting$" succeeds, so anchors apply to the whole title. A missing
// title or an empty pattern list never matches, '.' does not match a newline, and a non-ASCII
// title is searched as written.
TEST(TitlePatterns, SearchesCaseSensitivelyAnywhereInTheTitle) {
  const struct {
    std::vector<std::string> patterns;
    std::optional<std::string> title;
    bool matches;
  } cases[] = {
      {{"Meet"}, "Weekly Meeting", true},      {{"meet"}, "Weekly Meeting", false},
      {{"^Meet$"}, "Weekly Meeting", false},   {{"^Weekly Meeting$"}, "Weekly Meeting", true},
      {{"x", "Week"}, "Weekly Meeting", true}, {{"Meet"}, std::nullopt, false},
      {{}, "Weekly Meeting", false},           {{"a.b"}, "a\nb", false},
      {{"Café"}, "Le Café – Meet", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.value_or("<no title>"));
    EXPECT_EQ(TitlePatterns(c.patterns).matches(c.title), c.matches);
  }
}

// Both later patterns are invalid, but the exception must name "(unclosed", the first one that
// fails.
TEST(TitlePatterns, NamesTheFirstPatternThatDoesNotCompile) {
  try {
    TitlePatterns({"fine", "(unclosed", "[also bad"});
    FAIL() << "compiled";
  } catch (const TitlePatterns::Invalid& invalid) {
    EXPECT_EQ(invalid.pattern(), "(unclosed");
  }
  EXPECT_TRUE(TitlePatterns().isEmpty());
  EXPECT_FALSE(TitlePatterns({"a"}).isEmpty());
}

TEST(TitlePatterns, AbandonsARunawaySearchAsNoMatch) {
  // Exponential backtracking on a title the watched program controls must not stall.
  const TitlePatterns patterns({"(a*)*b"});
  // Sixty-four 'a's with no 'b' make the nested stars backtrack exponentially, so the search is
  // expected to be abandoned and reported as false.
  EXPECT_FALSE(patterns.matches(std::string(64, 'a') + "!"));
  // A short title still matches, so the limit does not suppress ordinary matches.
  EXPECT_TRUE(patterns.matches(std::string("aab")));
}

// The cases trace the order of the rules: process, layer 0, exclusion, inclusion, then a minimum
// size of 480 x 270 inclusive, then area descending with ties to the lower id, keeping at most
// two. No title match gives tabNotInFront even for a tiny window. A title match that then fails on
// size, or a window excluded outright, gives noWindow. For the equal areas, 9 and 4 are both
// 2,000,000 and 1 is 500,000, giving {4, 9}.
TEST(WindowFinder, AnswersInTheRuleOrder) {
  const TitlePatterns none;
  const TitlePatterns meet({"Meet"});
  const TitlePatterns secret({"Secret"});
  const struct {
    const char* name;
    std::vector<WindowInfo> windows;
    const TitlePatterns* patterns;
    const TitlePatterns* excluding;
    WindowSelection::Kind kind;
    std::vector<uint32_t> ids;
  } cases[] = {
      {"no windows at all", {}, &none, nullptr, WindowSelection::Kind::noWindow, {}},
      {"other process only",
       {window(1, "Meet", 800, 600, 0, 7)},
       &none,
       nullptr,
       WindowSelection::Kind::noWindow,
       {}},
      {"layer other than 0 never chosen",
       {window(1, "Meet", 3000, 2000, 25)},
       &meet,
       nullptr,
       WindowSelection::Kind::noWindow,
       {}},
      {"untitled window without patterns",
       {window(1, std::nullopt, 800, 600)},
       &none,
       nullptr,
       WindowSelection::Kind::windows,
       {1}},
      {"untitled window never passes inclusion",
       {window(1, std::nullopt, 800, 600)},
       &meet,
       nullptr,
       WindowSelection::Kind::tabNotInFront,
       {}},
      {"untitled window never excluded",
       {window(1, std::nullopt, 800, 600)},
       &none,
       &secret,
       WindowSelection::Kind::windows,
       {1}},
      {"exclusion before inclusion",
       {window(1, "Secret Meeting", 800, 600)},
       &meet,
       &secret,
       WindowSelection::Kind::noWindow,
       {}},
      {"excluded one, other kept",
       {window(1, "Secret Meeting", 1800, 1600), window(2, "Meeting", 800, 600)},
       &meet,
       &secret,
       WindowSelection::Kind::windows,
       {2}},
      {"no title matches, even small",
       {window(1, "Inbox", 100, 100)},
       &meet,
       nullptr,
       WindowSelection::Kind::tabNotInFront,
       {}},
      {"matching but too small",
       {window(1, "Meet", 479, 1000), window(2, "Inbox", 900, 900)},
       &meet,
       nullptr,
       WindowSelection::Kind::noWindow,
       {}},
      {"minimum size is inclusive",
       {window(1, "a", 480, 270)},
       &none,
       nullptr,
       WindowSelection::Kind::windows,
       {1}},
      {"half a point too narrow",
       {window(1, "a", 479.5, 1000)},
       &none,
       nullptr,
       WindowSelection::Kind::noWindow,
       {}},
      {"one point too low",
       {window(1, "a", 1000, 269)},
       &none,
       nullptr,
       WindowSelection::Kind::noWindow,
       {}},
      {"equal areas by window number, at most two",
       {window(9, "a", 2000, 1000), window(4, "b", 1000, 2000), window(1, "c", 1000, 500)},
       &none,
       nullptr,
       WindowSelection::Kind::windows,
       {4, 9}},
      {"largest first",
       {window(1, "a", 500, 300), window(2, "b", 1000, 800)},
       &none,
       nullptr,
       WindowSelection::Kind::windows,
       {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null excluding pointer means no exclusion patterns apply.
    const WindowSelection selection =
        WindowFinder::select(c.windows, {100}, *c.patterns, c.excluding);
    EXPECT_EQ(selection.kind, c.kind);
    EXPECT_EQ(idsOf(selection), c.ids);
  }
}

TEST(WindowFinder, ChosenWindowsKeepAllTheirFields) {
  const WindowInfo only = window(5, "Weekly Meeting", 1280, 800);
  EXPECT_EQ(WindowFinder::select({only}, {100}, TitlePatterns({"Meet"}), nullptr),
            WindowSelection::chosen({only}));
  // Same id 5 but a different title and size compares unequal, so equality covers every field.
  EXPECT_NE(WindowSelection::chosen({only}), WindowSelection::chosen({window(5, "x", 1, 1)}));
}

}  // namespace
}  // namespace pellora
