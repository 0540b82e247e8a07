/*
 * Unicode helpers for UTF-8 strings, built on ICU. Text is decoded to code points, with malformed
 * bytes becoming U+FFFD, worked on as UTF-32 and encoded back. Case-insensitive matching folds
 * each code point simply, so positions in folded and original text line up, while foldCase uses
 * full folding for comparison keys. prefixWithinUtf16 cuts at user-perceived character boundaries
 * measured in UTF-16 units.
 */
#include "recorder/meeting/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <vector>

namespace pellora::unicode {
namespace {

// U8_NEXT advances past one sequence and gives a negative value when it is malformed, which
// becomes a single U+FFFD.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// A code point U8_APPEND cannot encode is written as U+FFFD.
void appendUtf8(std::string& out, char32_t c) {
  std::uint8_t buffer[U8_MAX_LENGTH];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(buffer, n, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  if (error) {
    out.append("\xEF\xBF\xBD");
    return;
  }
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) appendUtf8(out, c);
  return out;
}

// Simple folding maps each code point to exactly one, so an index in the folded copy is the same
// index in the original.
std::u32string simpleFold(std::u32string_view text) {
  std::u32string out(text);
  for (char32_t& c : out)
    c = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
  return out;
}

bool isWhitespace(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::size_t utf16Length(char32_t c) { return c > 0xFFFF ? 2 : 1; }

}  // namespace

// Leading and trailing whitespace is dropped and each inner run becomes one space: "\t a  b \n"
// gives "a b".
std::string collapseWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  for (char32_t c : decode(text)) {
    if (isWhitespace(c)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    appendUtf8(out, c);
  }
  return out;
}

// Full folding can change length, "ß" becoming "ss", so its result serves as a key only, never as
// a position map.
std::string foldCase(std::string_view text) {
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  folded.toUTF8String(out);
  return out;
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  return simpleFold(decode(text)).find(simpleFold(decode(part))) != std::u32string::npos;
}

std::string replaceAllIgnoringCase(std::string_view text, std::string_view real,
                                   std::string_view replacement) {
  // An empty pattern would match at every position, so the text comes back unchanged.
  if (real.empty()) return std::string(text);
  const std::u32string original = decode(text);
  const std::u32string folded = simpleFold(original);
  const std::u32string pattern = simpleFold(decode(real));
  const std::u32string placeholder = decode(replacement);
  std::u32string out;
  out.reserve(original.size());
  std::size_t from = 0;
  // Matches are found in the folded copy but text is copied from the original, so unmatched parts
  // keep their case; the search resumes after each match, so matches never overlap.
  for (std::size_t at = folded.find(pattern); at != std::u32string::npos;
       at = folded.find(pattern, from)) {
    out.append(original, from, at - from);
    out.append(placeholder);
    from = at + pattern.size();
  }
  out.append(original, from);
  return encode(out);
}

std::string cutSuffixIgnoringCase(std::string_view text, std::string_view suffix, bool& cut) {
  const std::u32string original = decode(text);
  const std::u32string tail = simpleFold(decode(suffix));
  cut = false;
  // Only the tail of the text is folded and compared: "Ann HOST" with suffix "host" becomes "Ann "
  // with cut set.
  if (tail.size() > original.size()) return std::string(text);
  const std::u32string_view end =
      std::u32string_view(original).substr(original.size() - tail.size());
  if (simpleFold(end) != tail) return std::string(text);
  cut = true;
  return encode(std::u32string_view(original).substr(0, original.size() - tail.size()));
}

std::size_t codePointCount(std::string_view text) { return decode(text).size(); }

std::string prefixWithinUtf16(std::string_view text, std::size_t maxUnits) {
  const std::u32string points = decode(text);
  std::size_t units = 0;
  for (char32_t c : points) units += utf16Length(c);
  // Text already within the limit is returned re-encoded, malformed bytes replaced.
  if (units <= maxUnits) return encode(points);

  icu::UnicodeString utf16 = icu::UnicodeString::fromUTF32(
      reinterpret_cast<const UChar32*>(points.data()), static_cast<std::int32_t>(points.size()));
  // The break iterator is costly to create and holds no text between calls worth keeping, so
  // each thread keeps one.
  thread_local std::unique_ptr<icu::BreakIterator> characters;
  if (!characters) {
    UErrorCode status = U_ZERO_ERROR;
    characters.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) characters.reset();
  }
  std::int32_t end = 0;
  if (characters) {
    characters->setText(utf16);
    for (std::int32_t next = characters->next(); next != icu::BreakIterator::DONE;
         next = characters->next()) {
      // Boundaries are UTF-16 offsets; the last one not past maxUnits is kept. With maxUnits 3,
      // "ab" plus "e" and a combining accent has boundaries 1, 2, 4, so the cut is at 2 and the
      // accent is never split off.
      if (static_cast<std::size_t>(next) > maxUnits) break;
      end = next;
    }
  } else {
    // Without break data, fall back to whole code points.
    for (char32_t c : points) {
      // Counts a supplementary code point as two units, so a surrogate pair is never split.
      if (static_cast<std::size_t>(end) + utf16Length(c) > maxUnits) break;
      end += static_cast<std::int32_t>(utf16Length(c));
    }
  }
  std::string out;
  // end is a UTF-16 offset into utf16, matching tempSubString's units.
  utf16.tempSubString(0, end).toUTF8String(out);
  return out;
}

}  // namespace pellora::unicode
