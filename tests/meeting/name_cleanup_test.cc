/*
 * Checks `NameCleanup::clean`, which collapses Unicode white space, strips trailing suffixes
 * case-insensitively, caps at 80 UTF-16 units without splitting a character, and returns nullopt
 * when nothing is left. Also checks `NameCleanup::limit`, which cleans a person list, drops
 * nameless people and case-folded duplicates, and keeps at most `maxPeople`.
 */
#include "recorder/meeting/name_cleanup.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora {
namespace {

// Any run of white space, including no-break, em, ideographic and line-separator characters,
// becomes one space, and the ends are trimmed. A name that is empty after trimming gives nullopt.
TEST(NameCleanupTest, CollapsesUnicodeWhitespace) {
  const struct {
    const char* name;
    std::optional<std::string> cleaned;
  } cases[] = {
      {"  Ana   \tLima  ", "Ana Lima"},
      {"Ana\nLima\r\n", "Ana Lima"},
      {"Ana\u00A0Lima", "Ana Lima"},  // no-break space
      {"\u2003Ana\u202F\u3000Lima\u2028",
       "Ana Lima"},                        // em, narrow no-break, ideographic, line sep.
      {"Ana\u200BLima", "Ana\u200BLima"},  // zero-width space is not white space
      {"   \t ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameCleanup::clean(c.name), c.cleaned);
  }
}

// Suffixes are removed case-insensitively and in repeated passes until none matches at the end, so
// list order and repetition do not matter. Case folding also covers accented letters, as in HÔTE.
// A suffix that consumes the whole name leaves nothing, giving nullopt.
TEST(NameCleanupTest, RemovesSuffixesInPassesWhateverTheirOrder) {
  const std::vector<std::string> hostMuted = {" (Host)", " (muted)"};
  const std::vector<std::string> mutedHost = {" (muted)", " (Host)"};
  const struct {
    const char* name;
    std::vector<std::string> suffixes;
    std::optional<std::string> cleaned;
  } cases[] = {
      {"Ana Lima (muted) (host)", hostMuted, "Ana Lima"},
      {"Ana Lima (muted) (host)", mutedHost, "Ana Lima"},
      {"Ana Lima (HOST)  (Muted)", hostMuted, "Ana Lima"},
      {"Ana (host) (host) (host)", hostMuted, "Ana"},     // repeated decorations all go
      {"Ana (host) Lima", hostMuted, "Ana (host) Lima"},  // only at the end
      {"(Host)", {"(host)"}, std::nullopt},               // the whole name
      {"Ana Lima", {"", "xyz"}, "Ana Lima"},              // empty suffixes are skipped
      {"ÉLODIE (HÔTE)", {" (hôte)"}, "ÉLODIE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameCleanup::clean(c.name, c.suffixes), c.cleaned);
  }
}

// Length is counted in UTF-16 units, and a cut never leaves half a character. With 79 letters the
// emoji would end at unit 81, so it is dropped. With 78 it ends at 80 and stays. A letter with a
// combining accent that straddles the cut is dropped whole, and a space left at the cut is
// trimmed.
TEST(NameCleanupTest, CapsAtEightyUtf16UnitsWithoutSplittingACharacter) {
  const std::string emoji = "\U0001F600";  // two UTF-16 units
  const struct {
    const char* name;
    std::string input;
    std::string cleaned;
  } cases[] = {
      {"100 ASCII letters", std::string(100, 'a'), std::string(80, 'a')},
      {"exactly 80", std::string(80, 'b'), std::string(80, 'b')},
      {"surrogate pair across the cut", std::string(79, 'c') + emoji + "d", std::string(79, 'c')},
      {"surrogate pair ending at the cut", std::string(78, 'c') + emoji + "d",
       std::string(78, 'c') + emoji},
      {"combining sequence across the cut", std::string(79, 'e') + "e\u0301f",
       std::string(79, 'e')},
      {"space left at the cut", std::string(79, 'f') + " gh", std::string(79, 'f')},
      {"non-ASCII counts units, not bytes", std::string(40, 'x') + std::string(40, 'x') + "\u00E9",
       std::string(80, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameCleanup::clean(c.input), c.cleaned);
  }
  // 85 é characters are 85 units, capped at 80. At two UTF-8 bytes each, that is 160 bytes.
  std::string accents;
  for (int i = 0; i < 85; ++i) accents += "\u00E9";  // 2 bytes, 1 unit each
  EXPECT_EQ(NameCleanup::clean(accents)->size(), 160u);
}

// Duplicates are found after cleanup and full case folding, and the first occurrence wins with its
// own muted and host values. So "ANA  lima" and "élodie" are dropped, and " Straße " survives,
// trimmed, while "STRASSE" is dropped.
TEST(NameCleanupTest, LimitDropsCaseInsensitiveDuplicatesAndNamelessPeople) {
  const std::vector<MeetingPerson> people = {
      {"Ana Lima", true, false},  {"ANA  lima", false, true},      {"  ", std::nullopt, false},
      {"Bo", std::nullopt, true}, {"ÉLODIE", std::nullopt, false}, {"élodie", true, false},
      {" Straße ", false, false}, {"STRASSE", true, false},
  };
  const std::vector<MeetingPerson> expected = {
      {"Ana Lima", true, false},
      {"Bo", std::nullopt, true},
      {"ÉLODIE", std::nullopt, false},
      {"Straße", false, false},  // full case folding: "STRASSE" is the same name
  };
  EXPECT_EQ(NameCleanup::limit(people), expected);
}

// 150 people are cut to the first 100. The same result with 20 blank names in front shows that the
// cap counts only kept people.
TEST(NameCleanupTest, LimitKeepsTheFirstHundredPeople) {
  std::vector<MeetingPerson> people;
  for (int i = 0; i < 150; ++i)
    people.push_back({"Person " + std::to_string(i), std::nullopt, false});
  const auto limited = NameCleanup::limit(people);
  ASSERT_EQ(limited.size(), NameCleanup::maxPeople);
  EXPECT_EQ(limited.front().name, "Person 0");
  EXPECT_EQ(limited.back().name, "Person 99");

  // Dropped people do not use up places.
  std::vector<MeetingPerson> withBlanks(20, MeetingPerson{" ", std::nullopt, false});
  withBlanks.insert(withBlanks.end(), people.begin(), people.end());
  EXPECT_EQ(NameCleanup::limit(withBlanks), limited);
}

}  // namespace
}  // namespace pellora
