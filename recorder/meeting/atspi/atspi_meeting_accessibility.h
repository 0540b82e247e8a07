#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "recorder/meeting/atspi/application_directory.h"
#include "recorder/meeting/atspi/atspi_transport.h"
#include "recorder/meeting/atspi/element_reader.h"
#include "recorder/meeting/atspi/process_targets.h"
#include "recorder/meeting/meeting_accessibility.h"

namespace pellora::atspi {

// The browsers whose web tree this process switched on. Process-wide, any thread under
// `lock_` (held for one insert or one swap, never across a bus call).
class WebAccessibility {
 public:
  enum class Previous { on, off, unknown };

  static WebAccessibility& shared();

  // Switches the web tree of the browser at `bus` on: one GetAttributes call on its
  // application object, which makes Chromium build the tree for assistive technologies.
  // True when this call did it (the first time for this pid).
  bool ensureOn(Requests& requests, const std::string& bus, std::int32_t pid);
  // What the bus can tell: `on` once this process switched it on; the bus offers no way to
  // learn the browser's own setting, so `unknown` otherwise.
  Previous previous(std::int32_t pid) const;
  // Empties the set and returns it; nothing switches a browser's tree back off.
  std::vector<std::int32_t> restoreAll();

 private:
  mutable std::mutex lock_;
  std::set<std::int32_t> turnedOn_;
};

// The AT-SPI implementation of MeetingAccessibility, on a private libdbus connection to the
// accessibility bus whose I/O runs on this thread inside each read. Main thread only.
class AtspiMeetingAccessibility final : public MeetingAccessibility {
 public:
  // A connection to the accessibility bus, or why it cannot be reached (for people).
  struct BusConnection {
    std::unique_ptr<Transport> transport;
    std::string failure;
  };
  // Opens a connection; its waits must run on the clock given beside it.
  using Connect = std::function<BusConnection()>;

  explicit AtspiMeetingAccessibility(Connect connect = connectToDesktopBus,
                                     MeetingClock& clock = MeetingClock::steady(),
                                     AppNaming::Roots roots = AppNaming::Roots::system());
  ~AtspiMeetingAccessibility() override;

  // Reachable: a connection is open, or one opens now (within kConnectTimeout on the desktop's
  // bus). A bus that answers slowly keeps its connection and stays trusted.
  bool isTrusted() override;
  // Why the last connection could not be opened.
  std::string untrustedReason() const override { return failure_; }
  std::vector<MeetingTarget> targets(std::span<const std::string_view> appIds,
                                     std::span<const std::string_view> executables) override;
  std::unique_ptr<MeetingProcessReader> reader(const MeetingTarget& target,
                                               const MeetingAdapter& adapter) override;
  CapturedWindows capture(const MeetingTarget& target, const MeetingWalkBudget& budget,
                          bool enableWebAccessibility) override;
  std::vector<std::int32_t> restoreWebAccessibility() override;

  // The unique bus name of the application object that `pid` registered, if any.
  ApplicationDirectory::Found applicationBus(std::int32_t pid);
  // Connected now (connecting when needed); nothing else is valid without it.
  bool connected();
  // A connection is open as last seen, without reading it (connected() reads and reconnects,
  // and may leave none): elements() and requests() are valid only while this holds.
  bool isOpen() const { return elements_ != nullptr; }
  // Counts the connections made; a bus name is only meaningful on the connection it came from.
  std::uint64_t connectionNumber() const { return connectionNumber_; }
  ElementReader& elements() { return *elements_; }
  Requests& requests() { return *requests_; }
  MeetingClock& clock() { return clock_; }

  // The desktop's bus (findBusAddress()) over libdbus, opened within kConnectTimeout.
  static BusConnection connectToDesktopBus();

 private:
  Connect connect_;
  // Why the last connection could not be opened; empty once one is.
  std::string failure_;
  MeetingClock& clock_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Requests> requests_;
  std::unique_ptr<ElementReader> elements_;
  std::uint64_t connectionNumber_ = 0;
  ProcessTargets targets_;
  ApplicationDirectory applications_;
};

}  // namespace pellora::atspi
