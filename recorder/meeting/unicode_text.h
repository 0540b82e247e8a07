#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Unicode helpers of the meeting-names library, over UTF-8 text. Invalid UTF-8 reads as
// U+FFFD. Case-insensitive comparisons use simple case folding, which maps one code point to
// one code point, so a match in the folded text has the same extent in the original.
namespace pellora::unicode {

// Splits at every White_Space code point (line breaks, no-break spaces included), drops the
// empty pieces and joins them with one U+0020.
std::string collapseWhitespace(std::string_view text);

// Full case folding, for comparing whole names.
std::string foldCase(std::string_view text);

// Whether `text` contains `part`, ignoring case; an empty `part` is contained in any text.
bool containsIgnoringCase(std::string_view text, std::string_view part);

// Every occurrence of `real` in `text`, compared without case, replaced by `replacement`,
// scanning left to right without overlap. An empty `real` changes nothing.
std::string replaceAllIgnoringCase(std::string_view text, std::string_view real,
                                   std::string_view replacement);

// If `text` ends with `suffix` ignoring case, `text` without as many code points as `suffix`
// has; otherwise nothing is cut and `cut` is false.
std::string cutSuffixIgnoringCase(std::string_view text, std::string_view suffix, bool& cut);

// Number of code points.
std::size_t codePointCount(std::string_view text);

// The longest prefix of whole grapheme clusters whose UTF-16 length is at most `maxUnits`:
// a surrogate pair or a combining sequence is never split.
std::string prefixWithinUtf16(std::string_view text, std::size_t maxUnits);

}  // namespace pellora::unicode
