/*
 * Cleans single names and limits people lists, on top of the unicode helpers.
 */
#include "recorder/meeting/name_cleanup.h"

#include <unordered_set>

#include "recorder/meeting/unicode_text.h"

namespace pellora::NameCleanup {

std::optional<std::string> clean(std::string_view name, const std::vector<std::string>& suffixes) {
  std::string text = unicode::collapseWhitespace(name);
  // Whitespace is collapsed after each cut so the next suffix meets a trimmed end; with suffixes
  // "(Host)" and "(Guest)", "Ann (Host) (Guest)" loses both, the second in a later pass.
  for (bool removed = true; removed;) {
    removed = false;
    for (const std::string& suffix : suffixes) {
      if (suffix.empty()) continue;
      bool cut = false;
      std::string shorter = unicode::cutSuffixIgnoringCase(text, suffix, cut);
      if (!cut) continue;
      text = unicode::collapseWhitespace(shorter);
      removed = true;
    }
  }
  // A cut at a space can leave trailing whitespace, hence one more collapse; an all-whitespace
  // name ends empty and yields nothing.
  text = unicode::collapseWhitespace(unicode::prefixWithinUtf16(text, maxNameLength));
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<MeetingPerson> limit(const std::vector<MeetingPerson>& people) {
  std::vector<MeetingPerson> kept;
  std::unordered_set<std::string> taken;
  for (const MeetingPerson& person : people) {
    // The cap counts only kept people, so nameless or duplicate entries use up no slot.
    if (kept.size() >= maxPeople) break;
    std::optional<std::string> name = clean(person.name);
    if (!name) continue;
    // The key is the fully folded cleaned name, so the first spelling and its flags win.
    if (!taken.insert(unicode::foldCase(*name)).second) continue;
    kept.push_back({std::move(*name), person.muted, person.presenting});
  }
  return kept;
}

}  // namespace pellora::NameCleanup
