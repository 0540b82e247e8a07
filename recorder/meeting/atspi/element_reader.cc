#include "recorder/meeting/atspi/element_reader.h"

#include <algorithm>

namespace pellora::atspi {

namespace {
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
}  // namespace

ElementReader::Entry& ElementReader::request(const Element& element, const Place& place) {
  const auto found = entries_.find(element);
  if (found != entries_.end()) return found->second;
  Entry& entry = entries_.emplace(element, Entry{}).first->second;
  entry.place = place;
  const Key& key = place.key;
  const Requests::Batch batch(requests_);
  const auto call = [&](const char* interface, const char* method,
                        std::optional<std::string> argument = std::nullopt) {
    ++entry.pending;
    return requests_.call(element.bus, element.path, interface, method, std::move(argument), key,
                          [this, element] { completed(element); });
  };
  if (!roles_.contains(element)) entry.role = call(kAccessible, "GetRole");
  entry.state = call(kAccessible, "GetState");
  entry.properties = call("org.freedesktop.DBus.Properties", "GetAll", kAccessible);
  // Not worth a round trip of waiting for the child count: an element keeps its children.
  if (place.hadChildren) entry.children = call(kAccessible, "GetChildren");
  return entry;
}

void ElementReader::completed(const Element& element) {
  const auto found = entries_.find(element);
  if (found == entries_.end()) return;
  Entry& entry = found->second;
  if (--entry.pending > 0) return;
  if (!entry.followedUp) {
    entry.followedUp = true;
    FirstReplies& first = entry.first;
    if (entry.role) {
      first.role = parseUint(reply(entry.role));
    } else if (const auto cached = roles_.find(element); cached != roles_.end()) {
      first.role = cached->second;
    }
    first.states = parseStates(reply(entry.state));
    first.properties = parseProperties(reply(entry.properties));
    const FollowUp next = followUp(first);
    const Key& key = entry.wanted ? Requests::kNow : entry.place.key;
    const Requests::Batch batch(requests_);
    const auto call = [&](const char* method) {
      ++entry.pending;
      return requests_.call(element.bus, element.path, kAccessible, method, std::nullopt, key,
                            [this, element] { completed(element); });
    };
    if (next.children && !entry.children) entry.children = call("GetChildren");
    if (next.attributes) entry.attributes = call("GetAttributes");
    if (entry.pending > 0) return;
  }
  const std::optional<std::uint32_t> role = entry.first.role;
  auto parsed = parseElement(std::move(entry.first), reply(entry.children), reply(entry.attributes),
                             element.bus);
  if (!parsed) {
    entry.outcome = Entry::Outcome::unreadable;
    return;
  }
  entry.outcome = Entry::Outcome::read;
  entry.result = std::move(*parsed);
  if (entry.role) roles_.try_emplace(element, *role);
  // Editable elements come back without children, so nothing below them is ever asked for.
  prefetch(entry.result.children, entry.place.children);
}

void ElementReader::prefetch(const std::vector<Element>& children, const Key& parent) {
  const Requests::Batch batch(requests_);
  Key key = parent;
  key.push_back(0);
  for (std::size_t i = 0; i < children.size(); ++i) {
    // Far more than one look can read; the rest are asked for if the walk gets there.
    if (requests_.queued() >= kMaxQueued) break;
    key.back() = static_cast<std::uint32_t>(i);
    request(children[i], {key, key});
  }
}

void ElementReader::prefetchWindows(const std::vector<Element>& windows) {
  const Requests::Batch batch(requests_);
  for (std::size_t i = 0; i < windows.size() && requests_.queued() < kMaxQueued; ++i) {
    const auto index = static_cast<std::uint32_t>(i);
    request(windows[i], {{0, index}, {1 + index}});
  }
}

void ElementReader::startLook(TimePoint deadline, const Known& previous,
                              const std::optional<std::string>& application) {
  deadline_ = deadline;
  const Requests::Batch batch(requests_);
  if (application) {
    windows_.emplace(*application, requests_.call(*application, kRootPath, kAccessible,
                                                  "GetChildren", std::nullopt, Requests::kNow));
  }
  for (const auto& [element, place] : previous) {
    if (requests_.queued() >= kMaxQueued) break;
    request(element, place);
  }
}

std::optional<ElementAttributes<Element>> ElementReader::attributes(const Element& element) {
  Entry& entry = request(element, {Requests::kNow, Requests::kNow});
  if (entry.outcome == Entry::Outcome::pending) {
    entry.wanted = true;
    for (const auto& id :
         {entry.role, entry.state, entry.properties, entry.children, entry.attributes}) {
      if (id) requests_.hurry(*id);
    }
  }
  // The last reply parses the element (completed()), inside one of these polls.
  while (entry.outcome == Entry::Outcome::pending) {
    if (requests_.clock().now() >= deadline_) {
      expired_ = true;
      return std::nullopt;
    }
    requests_.poll(deadline_);
  }
  if (entry.outcome == Entry::Outcome::unreadable) return std::nullopt;
  return entry.result;
}

std::vector<Element> ElementReader::applicationChildren(const std::string& bus) {
  const Requests::Id id = windows_ && windows_->first == bus
                              ? windows_->second
                              : requests_.call(bus, kRootPath, kAccessible, "GetChildren");
  if (!requests_.wait(id, deadline_)) {
    expired_ = true;
    return {};
  }
  std::vector<Element> children = parseChildren(requests_.reply(id), bus);
  prefetchWindows(children);
  return children;
}

ElementReader::Known ElementReader::finish() {
  Known known;
  for (auto& [element, entry] : entries_) {
    if (entry.outcome != Entry::Outcome::read) continue;
    entry.place.hadChildren = !entry.result.children.empty();
    known.emplace_back(element, std::move(entry.place));
  }
  std::sort(known.begin(), known.end(),
            [](const auto& a, const auto& b) { return a.second.key < b.second.key; });
  requests_.reset();
  entries_.clear();
  windows_.reset();
  deadline_ = TimePoint::max();
  expired_ = false;
  const TimePoint now = requests_.clock().now();
  if (now - rolesSince_ >= roleLifetime_) {
    // Now and then every role is read again, like the rest of the element.
    roles_.clear();
    rolesSince_ = now;
  }
  return known;
}

}  // namespace pellora::atspi
