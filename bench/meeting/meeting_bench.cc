// Costs of the meeting-names library's own work in one watch poll and one tree dump: the walk
// itself over ready answers (the platform's round trips are not included), name cleanup of a
// full list, and encoding and decoding a dump of a budget-sized tree.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "recorder/meeting/meeting_tree_json.h"
#include "recorder/meeting/meeting_tree_walker.h"
#include "recorder/meeting/meeting_watch_diff.h"
#include "recorder/meeting/name_cleanup.h"
#include "recorder/meeting/testing/fake_elements.h"

namespace pellora {
namespace {

using testing::FakeElement;
using testing::FakeTree;

// A window with `fanOut` children per node, `levels` levels below it: 1 + 8 + 64 + 512 + 4096
// nodes for 8 and 4, which the 4000-node budget cuts.
FakeTree wideTree(int fanOut, int levels) {
  // Builds the tree level by level, handing out ids in breadth-first order from 1, so the window
  // is always id 1 (the root the walks start from). With fanOut 8, its children are ids 2 to 9.
  FakeTree tree;
  int next = 1;
  std::vector<int> level = {next++};
  tree.add(level[0], "AXWindow").title = "Meeting";
  for (int depth = 0; depth < levels; ++depth) {
    std::vector<int> below;
    for (int parent : level) {
      for (int i = 0; i < fanOut; ++i) {
        const int id = next++;
        // Only the deepest level is AXStaticText and every level above is AXGroup. Each title
        // carries its id, so no two names match.
        auto& child = tree.add(id, depth + 1 == levels ? "AXStaticText" : "AXGroup");
        child.title = "Participant " + std::to_string(id);
        child.description = "muted, camera off";
        // Children are linked to their parent by id. `below` collects this depth's new ids and
        // becomes `level` for the next round.
        tree.elements[parent].children.push_back({id});
        below.push_back(id);
      }
    }
    level = std::move(below);
  }
  return tree;
}

// Monotonic clock in nanoseconds, passed to the walker as its time source.
std::uint64_t steadyNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void BM_WalkBudgetSizedTree(benchmark::State& state) {
  const FakeTree tree = wideTree(8, 4);
  // Same node budget as a look, with the second field set far above the 30 a look uses, so the
  // 4000-node count is what cuts the walk.
  const MeetingTreeWalker<FakeElement> walker(
      {4000, 1e9, 128}, [&tree](const FakeElement& e) { return tree(e); }, steadyNs);
  std::int64_t nodes = 0;
  for (auto _ : state) {
    // range(0) switches path recording on or off. Every walk of this fixed tree returns the same
    // count, so keeping the last one is enough.
    auto walked = walker.walk(testing::roots({1}), state.range(0) != 0);
    nodes = walked.walk.nodes;
    benchmark::DoNotOptimize(walked);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  // Items per second here means nodes walked per second.
  state.SetItemsProcessed(state.iterations() * nodes);
}
BENCHMARK(BM_WalkBudgetSizedTree)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"recordsPaths"})
    ->Unit(benchmark::kMicrosecond);

// A fixed app, version, epoch time and no optional value make every encode and decode see the same
// input.
MeetingTree budgetSizedDump() {
  const FakeTree tree = wideTree(8, 4);
  const MeetingTreeWalker<FakeElement> walker(
      {4000, 1e9, 128}, [&tree](const FakeElement& e) { return tree(e); }, steadyNs);
  auto walked = walker.walk(testing::roots({1}), false);
  return MeetingTree::make(MeetingApp::teams, "25.1", std::chrono::sys_seconds{}, std::nullopt,
                           walked.walk, walked.windows);
}

void BM_EncodeDump(benchmark::State& state) {
  const MeetingTree tree = budgetSizedDump();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Only the last size is kept; multiplied by iterations it gives the byte rate.
    const std::string text = encodeMeetingTree(tree);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeDump)->Unit(benchmark::kMillisecond);

void BM_DecodeDump(benchmark::State& state) {
  // Encoded once outside the loop, so only decoding is timed.
  const std::string text = encodeMeetingTree(budgetSizedDump());
  for (auto _ : state) benchmark::DoNotOptimize(decodeMeetingTree(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeDump)->Unit(benchmark::kMillisecond);

// Padded names with a no-break space, a tab and "(Guest)" give cleanup work. Because of i % 120,
// names repeat past 120 people, so 150 yields 30 duplicates.
std::vector<MeetingPerson> crowd(int count) {
  std::vector<MeetingPerson> people;
  for (int i = 0; i < count; ++i) {
    people.push_back(
        {"  Élodie\u00A0Müller-" + std::to_string(i % 120) + " \t(Guest) ", i % 2 == 0, i == 3});
  }
  return people;
}

void BM_LimitPeople(benchmark::State& state) {
  const auto people = crowd(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(NameCleanup::limit(people));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LimitPeople)->Arg(100)->Arg(150)->Unit(benchmark::kMicrosecond);

void BM_DiffUnchangedList(benchmark::State& state) {
  const MeetingReading reading = MeetingReading::found(crowd(100));
  MeetingWatchDiff diff;
  // The untimed first call primes the diff, so each timed call compares against an identical
  // previous list.
  diff.lines(reading);
  for (auto _ : state) benchmark::DoNotOptimize(diff.lines(reading));
}
BENCHMARK(BM_DiffUnchangedList)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pellora
