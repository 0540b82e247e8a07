#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace pellora::atspi {

// An accessible object on the bus: the unique bus name of its application's connection and its
// object path. Two elements are the same object exactly when both parts are equal.
struct Element {
  std::string bus;
  std::string path;

  bool operator==(const Element&) const = default;
};

// Every application's own object; its children are the top-level windows.
inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";

struct ElementHash {
  std::size_t operator()(const Element& element) const noexcept {
    const std::size_t a = std::hash<std::string>{}(element.bus);
    return a ^
           (std::hash<std::string>{}(element.path) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

}  // namespace pellora::atspi
