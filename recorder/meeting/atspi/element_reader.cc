#include "recorder/meeting/atspi/element_reader.h"

namespace pellora::atspi {

namespace {
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
}  // namespace

ElementReader::Entry& ElementReader::request(const Element& element, bool urgent) {
  const auto found = entries_.find(element);
  if (found != entries_.end()) {
    if (urgent) {
      const Requests::Batch batch(requests_);
      for (auto id = std::rbegin(found->second.calls); id != std::rend(found->second.calls); ++id) {
        requests_.hurry(*id);
      }
    }
    return found->second;
  }
  Entry& entry = entries_.emplace(element, Entry{}).first->second;
  // Role and state decide whether the element can be read at all: they leave first.
  const Requests::Batch batch(requests_);
  // Pushed to the front last-first, so the five stay together in call order.
  const auto call = [&](int slot, const char* interface, const char* method, GVariant* parameters) {
    entry.calls[slot] = requests_.call(element.bus, element.path, interface, method, parameters,
                                       urgent, [this, element] { roundCompleted(element); });
  };
  call(4, kAccessible, "GetAttributes", nullptr);
  call(3, kAccessible, "GetChildren", nullptr);
  call(2, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kAccessible));
  call(1, kAccessible, "GetState", nullptr);
  call(0, kAccessible, "GetRole", nullptr);
  return entry;
}

void ElementReader::roundCompleted(const Element& element) {
  const auto found = entries_.find(element);
  if (found == entries_.end()) return;
  Entry& entry = found->second;
  if (++entry.completed < 5) return;
  const ElementReplies replies{requests_.reply(entry.calls[0]), requests_.reply(entry.calls[1]),
                               requests_.reply(entry.calls[2]), requests_.reply(entry.calls[3]),
                               requests_.reply(entry.calls[4]), element.bus};
  entry.parsed = parseElement(replies);
  // Editable elements come back without children, so nothing below them is ever asked for.
  if (*entry.parsed) prefetch((*entry.parsed)->children);
}

void ElementReader::prefetch(const std::vector<Element>& children) {
  // Last child first: each lands at the front, so the first child is asked for first.
  const Requests::Batch batch(requests_);
  for (auto child = children.rbegin(); child != children.rend(); ++child) {
    if (requests_.queued() >= kMaxQueued) {
      // Far more than one look can read; the rest are asked for if the walk gets there.
      break;
    }
    request(*child, true);
  }
}

std::optional<ElementAttributes<Element>> ElementReader::attributes(const Element& element) {
  Entry& entry = request(element, true);
  // The last completion parses the round (roundCompleted), inside one of these waits.
  for (Requests::Id id : entry.calls) requests_.wait(id);
  return entry.parsed ? *entry.parsed : std::nullopt;
}

std::vector<Element> ElementReader::applicationChildren(const std::string& bus) {
  const Requests::Id id = requests_.call(bus, kRootPath, kAccessible, "GetChildren", nullptr, true);
  requests_.wait(id);
  std::vector<Element> children = parseChildren(requests_.reply(id), bus);
  prefetch(children);
  return children;
}

void ElementReader::finish() {
  requests_.reset();
  entries_.clear();
}

}  // namespace pellora::atspi
