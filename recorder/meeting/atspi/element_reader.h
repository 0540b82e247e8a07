#pragma once

#include <optional>
#include <unordered_map>
#include <vector>

#include "recorder/meeting/atspi/atspi_element.h"
#include "recorder/meeting/atspi/atspi_replies.h"
#include "recorder/meeting/atspi/atspi_requests.h"

namespace pellora::atspi {

// Reads elements for one walk. Every element costs one round of five pipelined calls (role,
// state, Accessible properties, children, attributes). As soon as a round completes (while the
// walker waits for any reply), the rounds of that element's children are queued ahead of older
// work, unless the element is editable: the reads crawl ahead of the depth-first walk in its
// own order, so its replies are usually in by the time it asks, and the wait for one deep
// chain of replies is not paid once per level. finish() ends the walk: whatever is still
// queued or in flight is cancelled. Main thread only.
class ElementReader {
 public:
  // Most calls queued ahead by prefetching; beyond this, elements are asked for on demand.
  static constexpr std::size_t kMaxQueued = 2000;

  explicit ElementReader(Requests& requests) : requests_(requests) {}

  // The element's attributes; nothing when it cannot be read (no answer within the time-out,
  // or a role or state set that is missing or malformed).
  std::optional<ElementAttributes<Element>> attributes(const Element& element);
  // The children of an application's own object (its top-level windows), whose own role is
  // never needed; their rounds are queued at once.
  std::vector<Element> applicationChildren(const std::string& bus);
  void finish();

 private:
  struct Entry {
    Requests::Id calls[5];
    int completed = 0;
    std::optional<std::optional<ElementAttributes<Element>>> parsed;
  };
  void roundCompleted(const Element& element);
  Entry& request(const Element& element, bool urgent);
  void prefetch(const std::vector<Element>& children);

  Requests& requests_;
  std::unordered_map<Element, Entry, ElementHash> entries_;
};

}  // namespace pellora::atspi
