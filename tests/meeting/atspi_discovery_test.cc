// Finding a meeting program on the accessibility bus: what is asked again and what is kept.
#include <gtest/gtest.h>

#include "recorder/meeting/atspi/application_directory.h"
#include "recorder/meeting/atspi/testing/fake_bus_directory.h"

namespace pellora::atspi {
namespace {

using Answer = BusDirectory::ProcessId;
using Kind = BusDirectory::ProcessId::Kind;

// Each case runs two lookups for pid 42 on one directory, swapping the bus's answers between them.
// The registry is read both times, while a name is asked again only if its earlier lookup got no
// answer.
TEST(ApplicationDirectory, OnlyAnsweredNamesAreKeptAndAMissingAnswerIsNeverAbsence) {
  const struct {
    const char* name;
    std::optional<std::vector<std::string>> registry;
    std::map<std::string, Answer> first;   // answers of the first lookup
    std::map<std::string, Answer> second;  // answers of the second lookup
    ApplicationDirectory::Found firstFound;
    ApplicationDirectory::Found secondFound;
    std::vector<std::string> asked;  // every name asked, over both lookups
  } cases[] = {
      {"found, then known without asking",
       std::vector<std::string>{":1.4", ":1.5"},
       {{":1.4", {Kind::pid, 7}}, {":1.5", {Kind::pid, 42}}},
       {},
       {":1.5", true},
       {":1.5", true},
       {":1.4", ":1.5"}},
      {"a late answer is asked again and then found",
       std::vector<std::string>{":1.5"},
       {},
       {{":1.5", {Kind::pid, 42}}},
       {std::nullopt, false},
       {":1.5", true},
       {":1.5", ":1.5"}},
      {"a name without a process is absence, and is not asked again",
       std::vector<std::string>{":1.5"},
       {{":1.5", {Kind::none}}},
       {{":1.5", {Kind::pid, 42}}},
       {std::nullopt, true},
       {std::nullopt, true},
       {":1.5"}},
      {"a silent registry says nothing of the process",
       std::nullopt,
       {},
       {},
       {std::nullopt, false},
       {std::nullopt, false},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBusDirectory bus;
    bus.registry = c.registry;
    ApplicationDirectory directory;
    // An empty map leaves every name unanswered, which differs from a name answered with
    // Kind::none.
    bus.pids = c.first;
    EXPECT_EQ(directory.find(bus, 42), c.firstFound);
    bus.pids = c.second;
    EXPECT_EQ(directory.find(bus, 42), c.secondFound);
    EXPECT_EQ(bus.asked, c.asked);
    // The registry is read at each lookup, even when it answers nothing.
    EXPECT_EQ(bus.registryLookups, 2);
  }
}

// forget drops every learnt answer. So a name once answered with no process is asked again and now
// matches pid 42.
TEST(ApplicationDirectory, ANewConnectionAsksEveryNameAgain) {
  testing::FakeBusDirectory bus;
  bus.registry = std::vector<std::string>{":1.5"};
  bus.pids[":1.5"] = {Kind::none};
  ApplicationDirectory directory;
  EXPECT_EQ(directory.find(bus, 42), (ApplicationDirectory::Found{std::nullopt, true}));
  directory.forget();
  bus.pids[":1.5"] = {Kind::pid, 42};
  EXPECT_EQ(directory.find(bus, 42), (ApplicationDirectory::Found{":1.5", true}));
}

}  // namespace
}  // namespace pellora::atspi
