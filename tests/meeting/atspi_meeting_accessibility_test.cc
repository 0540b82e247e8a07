// A process's reads across the connections to the bus: what a read does when the bus goes
// away under it, and what the next connection is asked.
#include "recorder/meeting/atspi/atspi_meeting_accessibility.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "recorder/meeting/atspi/testing/fake_transport.h"
#include "recorder/meeting/testing/simulated_meeting_clock.h"

namespace pellora::atspi {
namespace {

using pellora::testing::SimulatedMeetingClock;
using testing::FakeTransport;

constexpr std::int32_t kPid = 42;
constexpr MeetingWalkBudget kLook{4000, 30.0, 128};

// A bus on which process kPid registered its application as `app`, with one window "/w".
std::unique_ptr<FakeTransport> busWith(SimulatedMeetingClock& clock, const std::string& app) {
  auto bus = std::make_unique<FakeTransport>(clock);
  bus->answerOn("org.a11y.atspi.Registry", kRootPath, "GetChildren",
                "([('" + app + "', objectpath '" + kRootPath + "')],)");
  bus->answer("/org/freedesktop/DBus", "GetConnectionUnixProcessID",
              "(uint32 " + std::to_string(kPid) + ",)");
  bus->answerOn(app, kRootPath, "GetChildren", "([('" + app + "', objectpath '/w')],)");
  bus->answer("/w", "GetRole", "(uint32 69,)");
  bus->answer("/w", "GetState", "([uint32 0, 0],)");
  bus->answer("/w", "GetAll",
              "({'Name': <'Meeting'>, 'ChildCount': <0>, 'Attributes': <@a{ss} {}>},)");
  return bus;
}

// Connections handed out in order; a null one fails to open, as a bus out of reach does.
struct Connections {
  std::deque<std::unique_ptr<FakeTransport>> next;
  FakeTransport* current = nullptr;

  AtspiMeetingAccessibility::Connect connect() {
    return [this]() -> AtspiMeetingAccessibility::BusConnection {
      std::unique_ptr<FakeTransport> opened;
      if (!next.empty()) {
        opened = std::move(next.front());
        next.pop_front();
      }
      current = opened.get();
      return {std::move(opened), current != nullptr ? "" : "refused"};
    };
  }
};

std::vector<std::optional<std::string>> titles(const MeetingRead& read) {
  std::vector<std::optional<std::string>> found;
  for (const MeetingNode& window : read.windows) found.push_back(window.title);
  return found;
}

TEST(AtspiProcessReader, ABusLostBetweenTheLookupAndTheWalkGivesNoLook) {
  SimulatedMeetingClock clock;
  Connections connections;
  // The first connection hangs up as the lookup reads it, and connecting again fails; the
  // third connection works.
  connections.next.push_back(busWith(clock, ":1.5"));
  connections.next.front()->hangsUpAtNextPoll = true;
  connections.next.push_back(nullptr);
  connections.next.push_back(busWith(clock, ":1.9"));
  AtspiMeetingAccessibility bus(connections.connect(), clock);
  const auto reader = bus.reader({kPid, "zoom", {}}, MeetingAdapters::adapter(MeetingApp::zoom));

  const MeetingRead lost = reader->read(kLook);
  EXPECT_TRUE(lost.windows.empty());
  EXPECT_EQ(lost.walk.nodes, 0);
  // Nothing is known of the process: it is not called absent from the bus.
  EXPECT_TRUE(reader->isOnBus());
  EXPECT_EQ(bus.untrustedReason(), "refused");

  EXPECT_EQ(titles(reader->read(kLook)), (std::vector<std::optional<std::string>>{"Meeting"}));
  EXPECT_EQ(bus.untrustedReason(), "");
}

TEST(AtspiProcessReader, ANewConnectionIsAskedNothingOfTheOldOnesNames) {
  SimulatedMeetingClock clock;
  Connections connections;
  connections.next.push_back(busWith(clock, ":1.5"));
  // A new bus daemon: the application registered again, under a new name.
  connections.next.push_back(busWith(clock, ":1.9"));
  AtspiMeetingAccessibility bus(connections.connect(), clock);
  const auto reader = bus.reader({kPid, "zoom", {}}, MeetingAdapters::adapter(MeetingApp::zoom));
  ASSERT_EQ(titles(reader->read(kLook)), (std::vector<std::optional<std::string>>{"Meeting"}));

  connections.current->isConnected = false;
  EXPECT_EQ(titles(reader->read(kLook)), (std::vector<std::optional<std::string>>{"Meeting"}));
  ASSERT_NE(connections.current, nullptr);
  for (const FakeTransport::Sent& call : connections.current->sent) {
    EXPECT_NE(call.bus, ":1.5") << call.path << " " << call.method;
  }
}

}  // namespace
}  // namespace pellora::atspi
