#pragma once

#include <unicode/uversion.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace pellora {

// A compiled, ordered list of ICU regular expressions matched against window titles.
// Compiled with no flags: case-sensitive, `.` does not match line ends, `^`/`$` anchor at the
// ends of the whole title. Immutable after construction and cheap to copy; `matches` may be
// called from any thread.
class TitlePatterns {
 public:
  // Thrown by the constructor for the first text that does not compile.
  class Invalid : public std::exception {
   public:
    explicit Invalid(std::string pattern);
    const std::string& pattern() const { return pattern_; }
    const char* what() const noexcept override { return message_.c_str(); }

   private:
    std::string pattern_;
    std::string message_;
  };

  TitlePatterns() = default;
  // Compiles each UTF-8 text in order; throws `Invalid` naming the first that fails.
  explicit TitlePatterns(const std::vector<std::string>& texts);

  bool isEmpty() const { return expressions_.empty(); }
  const std::vector<std::string>& texts() const { return texts_; }

  // True when some expression finds a match anywhere in the title (a search, not a whole
  // match). An absent title never matches. A search that runs past the matcher's work limit
  // counts as no match, so a hostile title cannot stall the caller.
  bool matches(const std::optional<std::string>& title) const;

 private:
  bool search(std::string_view title) const;

  std::vector<std::string> texts_;
  std::vector<std::shared_ptr<const icu::RegexPattern>> expressions_;
};

}  // namespace pellora
