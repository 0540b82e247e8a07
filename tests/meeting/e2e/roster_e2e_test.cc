// A browser page whose roster changes every second, read the way a watch reads it: one reader
// for the process, one look after another. Each look must show the roster the page shows,
// nothing that it dropped and nothing short of what it added, at the latest one look late.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recorder/meeting/atspi/atspi_meeting_accessibility.h"
#include "recorder/meeting/meeting_adapter.h"
#include "tests/meeting/e2e/shared_programs.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;

// Generation g lists "Person g" to "Person g+2", and "Person g+3" too when g is odd, so rows
// come and go and the list's length changes. The heading names the generation and the time
// (milliseconds since the epoch) it was put on the page, in the same task as the rows.
constexpr const char* kRosterPage = R"(<!doctype html>
<html lang="en"><head><title>Pellora Roster Test</title></head><body>
<h1 id="generation">Generation 0 at 0</h1>
<div id="roster" role="list" aria-label="Roster"></div>
<script>
const roster = document.getElementById('roster');
const heading = document.getElementById('generation');
let generation = 0;
function show() {
  const last = generation + (generation % 2 ? 3 : 2);
  for (const row of [...roster.children]) {
    if (Number(row.dataset.n) < generation) row.remove();
  }
  const shown = roster.lastElementChild ? Number(roster.lastElementChild.dataset.n) : generation - 1;
  for (let n = shown + 1; n <= last; ++n) {
    const row = document.createElement('div');
    row.setAttribute('role', 'listitem');
    row.setAttribute('aria-label', 'Person ' + n);
    row.dataset.n = n;
    row.textContent = 'Person ' + n;
    roster.appendChild(row);
  }
  for (const row of [...roster.children]) {
    if (Number(row.dataset.n) > last) row.remove();
  }
  heading.textContent = 'Generation ' + generation + ' at ' + Date.now();
}
show();
setInterval(() => { ++generation; show(); }, 1000);
</script></body></html>
)";

std::set<std::string> expectedRows(long generation) {
  std::set<std::string> rows;
  const long last = generation + (generation % 2 != 0 ? 3 : 2);
  for (long n = generation; n <= last; ++n) rows.insert("Person " + std::to_string(n));
  return rows;
}

struct Look {
  double startedMs = 0;  // since the epoch
  bool truncated = false;
  std::int64_t nodes = 0;
  double ms = 0;
  std::optional<long> generation;
  double changedMs = 0;  // when the page put that generation up
  std::set<std::string> rows;
};

void collect(const std::vector<MeetingNode>& nodes, Look& look) {
  for (const MeetingNode& node : nodes) {
    const std::string title = node.title.value_or("");
    if (node.role == "AXListItem" && title.starts_with("Person ")) look.rows.insert(title);
    long generation = 0;
    double at = 0;
    if (node.role == "AXHeading" &&
        std::sscanf(title.c_str(), "Generation %ld at %lf", &generation, &at) == 2) {
      look.generation = generation;
      look.changedMs = at;
    }
    collect(node.children, look);
  }
}

double epochMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(AtspiWalk, ARosterThatChangesEverySecondIsReadAsThePageShowsIt) {
  testing::TempDir dir("pellora-roster");
  const auto browser = testing::startBrowser(dir.path(), kRosterPage);
  atspi::AtspiMeetingAccessibility bus;
  ASSERT_TRUE(bus.isTrusted());
  const auto reader = bus.reader({browser->pid(), "google-chrome", std::nullopt},
                                 MeetingAdapters::adapter(MeetingApp::meet));
  // The look's node and depth limits; far more time than a watch's 30 ms, so that a loaded
  // machine (or a sanitizer build) does not cut the walk short: what is checked is what the
  // looks see, not how fast.
  constexpr MeetingWalkBudget kLook{4000, 2000.0, 128};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  Look first;
  while (!first.generation && std::chrono::steady_clock::now() < deadline) {
    collect(reader->read(kLook).windows, first);
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(first.generation) << "the roster page never showed on the accessibility bus";

  // Eight page changes, four looks apart.
  std::vector<Look> looks;
  const auto end = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < end) {
    Look look;
    look.startedMs = epochMs();
    const MeetingRead read = reader->read(kLook);
    look.truncated = read.walk.truncated;
    look.nodes = read.walk.nodes;
    look.ms = read.walk.ms;
    collect(read.windows, look);
    looks.push_back(std::move(look));
    std::this_thread::sleep_for(250ms);
  }
  browser->signal(SIGTERM);
  browser->wait(10s);

  int mismatched = 0;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    SCOPED_TRACE(i);
    const Look& look = looks[i];
    ASSERT_FALSE(look.truncated) << "look " << i << " of " << looks.size() << " nodes "
                                 << look.nodes << " ms " << look.ms;
    ASSERT_TRUE(look.generation);
    if (i > 0) {
      // Generations come in order, none skipped.
      EXPECT_GE(*look.generation, *looks[i - 1].generation);
      EXPECT_LE(*look.generation, *looks[i - 1].generation + 1);
    }
    // A change that lands while one look walks may show its heading and rows apart, once.
    if (look.rows != expectedRows(*look.generation)) ++mismatched;
  }
  EXPECT_LE(mismatched, 1);

  // Every change shows by the second look that starts after it.
  for (const Look& change : looks) {
    int lateLooks = 0;
    for (const Look& look : looks) {
      if (look.startedMs >= change.changedMs && *look.generation < *change.generation) ++lateLooks;
    }
    EXPECT_LE(lateLooks, 1) << "generation " << *change.generation;
  }
  EXPECT_GE(*looks.back().generation - *looks.front().generation, 6);
}

}  // namespace
}  // namespace pellora
