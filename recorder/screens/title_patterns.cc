#include "recorder/screens/title_patterns.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace pellora {
namespace {

// Matcher steps per search; ICU's steps are roughly a millisecond each on current machines.
// Titles are a few hundred characters, so an honest search needs a tiny fraction of this.
constexpr int32_t kSearchStepLimit = 100;

}  // namespace

TitlePatterns::Invalid::Invalid(std::string pattern)
    : pattern_(std::move(pattern)), message_(pattern_ + " is not a regular expression") {}

TitlePatterns::TitlePatterns(const std::vector<std::string>& texts) {
  texts_.reserve(texts.size());
  expressions_.reserve(texts.size());
  for (const std::string& text : texts) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                       text.data(), static_cast<int32_t>(text.size()))),
                                   0, where, status));
    if (U_FAILURE(status) || !compiled) throw Invalid(text);
    texts_.push_back(text);
    expressions_.push_back(std::move(compiled));
  }
}

bool TitlePatterns::matches(const std::optional<std::string>& title) const {
  return title.has_value() && search(*title);
}

bool TitlePatterns::search(std::string_view title) const {
  if (expressions_.empty()) return false;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(title.data(), static_cast<int32_t>(title.size())));
  for (const auto& expression : expressions_) {
    UErrorCode status = U_ZERO_ERROR;
    // A matcher is per search: RegexPattern is shareable across threads, matchers are not.
    std::unique_ptr<icu::RegexMatcher> matcher(expression->matcher(text, status));
    if (U_FAILURE(status) || !matcher) continue;
    matcher->setTimeLimit(kSearchStepLimit, status);
    if (U_FAILURE(status)) continue;
    const bool found = matcher->find(status);
    if (U_SUCCESS(status) && found) return true;
  }
  return false;
}

}  // namespace pellora
