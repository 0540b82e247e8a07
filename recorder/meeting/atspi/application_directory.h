#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pellora::atspi {

// What the accessibility bus says about the applications registered on it.
class BusDirectory {
 public:
  // What the bus daemon answered for one unique name.
  struct ProcessId {
    enum class Kind {
      pid,       // the name's process
      none,      // the daemon answered that the name has no process (it is gone)
      noAnswer,  // no answer in time: nothing is known
    };
    Kind kind = Kind::noAnswer;
    std::int32_t pid = 0;

    bool operator==(const ProcessId&) const = default;
  };

  virtual ~BusDirectory() = default;
  // The unique bus names of the registry's applications; nothing when the registry did not
  // answer.
  virtual std::optional<std::vector<std::string>> applications() = 0;
  // The process behind each name, in order, asked together.
  virtual std::vector<ProcessId> processIds(const std::vector<std::string>& names) = 0;
};

// Finds the application object a process registered on the bus. Unique names never come
// back, so what the daemon answered about one (a pid, or that it has none) stays true for the
// connection's life; a name that did not answer in time is asked again by the next lookup, and
// a process is only called absent when every name answered. Main thread only.
class ApplicationDirectory {
 public:
  struct Found {
    std::optional<std::string> bus;  // the application's unique name
    // False when some answer was missing, so the process may be on the bus all the same.
    bool certain = true;

    bool operator==(const Found&) const = default;
  };

  Found find(BusDirectory& directory, std::int32_t pid);
  // A new connection: its names are new too.
  void forget() { pids_.clear(); }

 private:
  static constexpr std::int32_t kNoProcess = -1;
  std::unordered_map<std::string, std::int32_t> pids_;
};

}  // namespace pellora::atspi
