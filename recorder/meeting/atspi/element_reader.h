#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "recorder/meeting/atspi/atspi_element.h"
#include "recorder/meeting/atspi/atspi_replies.h"
#include "recorder/meeting/atspi/atspi_requests.h"

namespace pellora::atspi {

// Reads elements for one look. An element costs its state and its Accessible properties
// (which carry its name, description, id, object attributes and child count); its role only
// the first time its path is met (an object keeps its role; roles are read again after
// kRoleLifetime), its children only when it has some and is not editable. The state is read
// at every look: the editable rule needs it fresh.
//
// Reads run ahead of the walker in its own depth-first order: a look starts by asking for the
// elements the previous look of the same process read (paths are stable, so only what changed
// is discovered on the way), and the children of every element read are asked for as soon as
// its children are known. Each call carries the path of child indexes that leads to its
// element, so calls leave in depth-first, pre-order, the order the walker asks. Nothing waits
// past the look's deadline; finish() ends the look and forgets every call. Main thread only.
class ElementReader {
 public:
  using TimePoint = MeetingClock::time_point;
  using Key = Requests::Key;
  // Where an element's calls stand in the queue (`key`), and where its children's do.
  // Top-level windows are read ahead of every tree (the windows are ordered before any is
  // walked): window i has key [0, i] and its children [1 + i, ...]; any other element's
  // children extend its own key.
  struct Place {
    Key key;
    Key children;
    // The element had children when last read: they are asked for with its first calls.
    bool hadChildren = false;
    bool operator==(const Place&) const = default;
  };
  // The elements a look read (whether the walker got to them or not), in depth-first order,
  // each with its place.
  using Known = std::vector<std::pair<Element, Place>>;

  // Most calls queued ahead; beyond this, elements are asked for when the walk gets there.
  static constexpr std::size_t kMaxQueued = 2000;
  static constexpr std::chrono::seconds kRoleLifetime{30};

  // Time is the requests' clock.
  explicit ElementReader(Requests& requests, MeetingClock::duration roleLifetime = kRoleLifetime)
      : requests_(requests), roleLifetime_(roleLifetime), rolesSince_(requests.clock().now()) {}

  // Starts a look that ends at `deadline`: asks for the windows of the application at
  // `application` (when given) first, then for the elements `previous` look read.
  void startLook(TimePoint deadline, const Known& previous = {},
                 const std::optional<std::string>& application = std::nullopt);
  // The element's attributes; nothing when it cannot be read (no answer in time, or a role or
  // state set that is missing or malformed).
  std::optional<ElementAttributes<Element>> attributes(const Element& element);
  // The children of an application's own object (its top-level windows), whose own role is
  // never needed; their reads are queued at once.
  std::vector<Element> applicationChildren(const std::string& bus);
  // Some element went unread because the look's deadline came first: the walk that asked
  // for it is incomplete, whatever the walker counted.
  bool expired() const { return expired_; }
  // Ends the look: whatever is queued or in flight is forgotten. Returns the elements it read.
  Known finish();

 private:
  struct Entry {
    Place place;
    std::optional<Requests::Id> role, state, properties, children, attributes;
    int pending = 0;
    bool followedUp = false;
    // Read once the first calls are in; taken by the element's description.
    FirstReplies first;
    // The walker waits for it: its follow-up calls go ahead of everything.
    bool wanted = false;
    // What the replies made of the element, once the last of them is in.
    enum class Outcome { pending, unreadable, read };
    Outcome outcome = Outcome::pending;
    ElementAttributes<Element> result;  // when read
  };
  Entry& request(const Element& element, const Place& place);
  void completed(const Element& element);
  void prefetch(const std::vector<Element>& children, const Key& parent);
  void prefetchWindows(const std::vector<Element>& windows);
  DBusMessage* reply(const std::optional<Requests::Id>& id) const {
    return id ? requests_.reply(*id) : nullptr;
  }

  Requests& requests_;
  MeetingClock::duration roleLifetime_;
  TimePoint deadline_ = TimePoint::max();
  bool expired_ = false;
  std::unordered_map<Element, Entry, ElementHash> entries_;
  // The application whose window list this look asked for, and that call.
  std::optional<std::pair<std::string, Requests::Id>> windows_;
  // The roles of every path read since rolesSince_.
  std::unordered_map<Element, std::uint32_t, ElementHash> roles_;
  TimePoint rolesSince_;
};

}  // namespace pellora::atspi
