// The AT-SPI back end against the real browser, side by side in one run (under
// scripts/test-env, with the browser installed):
// - nodes read in one 30 ms look of a large page: this back end (pipelined requests on its
//   own libdbus connection) against a plain synchronous libatspi walk of the same page, each
//   on its own and in alternating looks (bench/meeting/atspi_compare.sh runs them idle and
//   under load);
// - CPU of a `watch-meeting --app meet` process over 60 s while the browser runs, counted
//   after its first 10 s;
// - the version lookups: the search of the Debian package database for the browser's package
//   (on the version worker, once per executable), and the main thread's cost of listing the
//   program's processes at each look once their versions are known.
#include <atspi/atspi.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "recorder/capture/installed_versions.h"
#include "recorder/meeting/atspi/atspi_meeting_accessibility.h"
#include "recorder/meeting/atspi/process_targets.h"
#include "recorder/meeting/meeting_adapter.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempDir;

constexpr MeetingWalkBudget kLook{4000, 30.0, 128};

// A meeting-sized page: a roster of 300 people, each a named row with two buttons.
std::string page() {
  std::ostringstream html;
  html << "<!doctype html><html lang=en><head><title>Bench Meeting</title></head><body>"
          "<h1>Bench Meeting</h1><div role=list aria-label=People>";
  for (int i = 0; i < 300; ++i) {
    html << "<div role=listitem aria-label='Person " << i << "'><span>Person " << i
         << "</span><button>Mute " << i << "</button><button>Pin " << i << "</button></div>";
  }
  html << "</div></body></html>";
  return html.str();
}

// The browser showing the page, started once for every benchmark of this run.
struct Browser {
  TempDir dir{"pellora-bench-browser"};
  std::unique_ptr<Subprocess> process;
  pid_t pid = 0;

  Browser() {
    std::ofstream(dir.path() / "page.html") << page();
    std::filesystem::create_directories(dir.path() / "data/applications");
    std::ofstream(dir.path() / "data/applications/google-chrome.desktop")
        << "[Desktop Entry]\nType=Application\nName=Bench Chrome\nExec=" << BROWSER_PATH << "\n";
    const std::string command =
        "exec env ACCESSIBILITY_ENABLED=1 " + std::string(BROWSER_PATH) +
        " --no-sandbox --user-data-dir=" + dir.file("profile") +
        " --no-first-run --no-default-browser-check --disable-gpu --disable-extensions"
        " --disable-background-networking --disable-sync --disable-component-update"
        " --password-store=basic file://" +
        dir.file("page.html") + " >" + dir.file("log") + " 2>&1";
    process = std::make_unique<Subprocess>(std::vector<std::string>{"/bin/sh", "-c", command});
    pid = process->pid();
    // Wait for the page's web tree (switched on by the first capture that asks for it).
    atspi::AtspiMeetingAccessibility bus;
    for (int attempt = 0; attempt < 240; ++attempt) {
      const auto captured = bus.capture({pid, "google-chrome", {}}, {20000, 5000, 128}, true);
      if (captured.walk.nodes > 1000) return;
      std::this_thread::sleep_for(250ms);
    }
    throw std::runtime_error("the browser's page never showed on the accessibility bus");
  }
  ~Browser() {
    process->signal(SIGTERM);
    process->wait(10s);
  }

  static Browser& shared() {
    static Browser browser;
    return browser;
  }
};

void BM_BackEndNodesInOneLook(benchmark::State& state) {
  Browser& browser = Browser::shared();
  atspi::AtspiMeetingAccessibility bus;
  // The watch's path: one reader per process, its application object found once.
  const auto reader =
      bus.reader({browser.pid, "google-chrome", {}}, MeetingAdapters::adapter(MeetingApp::meet));
  reader->read(kLook);
  double nodes = 0;
  for (auto _ : state) {
    nodes += static_cast<double>(reader->read(kLook).walk.nodes);
  }
  state.counters["nodes_per_look"] = benchmark::Counter(nodes, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BackEndNodesInOneLook)->Unit(benchmark::kMillisecond)->Iterations(20);

// The baseline: what a plain synchronous libatspi walk reads of the same element data (role,
// states, name, description, attributes, children) in the same 30 ms.
struct SyncWalk {
  std::chrono::steady_clock::time_point deadline;
  std::int64_t nodes = 0;

  void visit(AtspiAccessible* element, int depth) {
    if (std::chrono::steady_clock::now() >= deadline || depth > 128) return;
    GError* error = nullptr;
    atspi_accessible_get_role(element, &error);
    if (error != nullptr) {
      g_error_free(error);
      return;
    }
    ++nodes;
    g_object_unref(atspi_accessible_get_state_set(element));
    g_free(atspi_accessible_get_name(element, nullptr));
    g_free(atspi_accessible_get_description(element, nullptr));
    if (GHashTable* attributes = atspi_accessible_get_attributes(element, nullptr)) {
      g_hash_table_unref(attributes);
    }
    const gint count = atspi_accessible_get_child_count(element, nullptr);
    for (gint i = 0; i < count && std::chrono::steady_clock::now() < deadline; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(element, i, nullptr);
      if (child == nullptr) continue;
      visit(child, depth + 1);
      g_object_unref(child);
    }
  }
};

AtspiAccessible* applicationOf(pid_t pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = nullptr;
  const gint count = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < count && found == nullptr; ++i) {
    AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (application == nullptr) continue;
    if (static_cast<pid_t>(atspi_accessible_get_process_id(application, nullptr)) == pid) {
      found = application;
    } else {
      g_object_unref(application);
    }
  }
  g_object_unref(desktop);
  return found;
}

// The nodes one 30 ms look of the synchronous libatspi walk reads, window by window.
std::int64_t syncLook(AtspiAccessible* application) {
  SyncWalk walk{std::chrono::steady_clock::now() + std::chrono::microseconds(30000)};
  const gint windows = atspi_accessible_get_child_count(application, nullptr);
  for (gint i = 0; i < windows; ++i) {
    AtspiAccessible* window = atspi_accessible_get_child_at_index(application, i, nullptr);
    if (window == nullptr) continue;
    walk.visit(window, 0);
    g_object_unref(window);
  }
  return walk.nodes;
}

void BM_SyncLibatspiNodesInOneLook(benchmark::State& state) {
  Browser& browser = Browser::shared();
  atspi_init();
  AtspiAccessible* application = applicationOf(browser.pid);
  if (application == nullptr) {
    state.SkipWithError("the browser is not on the bus");
    return;
  }
  double nodes = 0;
  for (auto _ : state) {
    nodes += static_cast<double>(syncLook(application));
  }
  g_object_unref(application);
  state.counters["nodes_per_look"] = benchmark::Counter(nodes, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SyncLibatspiNodesInOneLook)->Unit(benchmark::kMillisecond)->Iterations(20);

// The two side by side: looks of each alternate in one run, so both meet the same load; a
// pause after every look lets the browser finish what a look left in flight (a watch looks at
// most every 250 ms), so neither starts behind the other's calls.
void BM_NodesPerLookSideBySide(benchmark::State& state) {
  Browser& browser = Browser::shared();
  atspi::AtspiMeetingAccessibility bus;
  const auto reader =
      bus.reader({browser.pid, "google-chrome", {}}, MeetingAdapters::adapter(MeetingApp::meet));
  reader->read(kLook);
  atspi_init();
  AtspiAccessible* application = applicationOf(browser.pid);
  if (application == nullptr) {
    state.SkipWithError("the browser is not on the bus");
    return;
  }
  double ours = 0, sync = 0;
  for (auto _ : state) {
    ours += static_cast<double>(reader->read(kLook).walk.nodes);
    std::this_thread::sleep_for(100ms);
    sync += static_cast<double>(syncLook(application));
    std::this_thread::sleep_for(100ms);
  }
  g_object_unref(application);
  state.counters["reader_nodes_per_look"] =
      benchmark::Counter(ours, benchmark::Counter::kAvgIterations);
  state.counters["libatspi_nodes_per_look"] =
      benchmark::Counter(sync, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = sync > 0 ? ours / sync : 0;
}
BENCHMARK(BM_NodesPerLookSideBySide)->Unit(benchmark::kMillisecond)->Iterations(40);

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Fields 3.. after the command; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_WatchMeetingCpuOverSixtySeconds(benchmark::State& state) {
  Browser& browser = Browser::shared();
  for (auto _ : state) {
    Subprocess watch({"/usr/bin/env", "XDG_DATA_HOME=" + browser.dir.file("data"),
                      PELLORA_RECORDER_PATH, "watch-meeting", "--app", "meet"});
    std::this_thread::sleep_for(10s);
    const double before = cpuSeconds(watch.pid());
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(60s);
    const double after = cpuSeconds(watch.pid());
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    watch.write("{\"cmd\":\"stop\"}\n");
    watch.wait(10s);
    state.counters["cpu_percent"] = (after - before) / wall * 100;
  }
}
BENCHMARK(BM_WatchMeetingCpuOverSixtySeconds)->Unit(benchmark::kSecond)->Iterations(1);

// The process whose command is `name` and whose command line contains `argument`; 0 if none.
pid_t processNamed(const std::string& name, const std::string& argument) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream commFile(entry.path() / "comm");
    std::string comm;
    std::getline(commFile, comm);
    if (comm != name) continue;
    std::ifstream argsFile(entry.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(argsFile)), {});
    if (args.find(argument) != std::string::npos) return std::stoi(id);
  }
  return 0;
}

// Looks of the reader back to back, and where their CPU goes: the browser (all its threads),
// the accessibility bus's daemon, which routes every call and reply, and this process. Each as
// a percentage of one core over the run.
void BM_ReaderLooksBackToBackCpuSplit(benchmark::State& state) {
  Browser& browser = Browser::shared();
  atspi::AtspiMeetingAccessibility bus;
  const auto reader =
      bus.reader({browser.pid, "google-chrome", {}}, MeetingAdapters::adapter(MeetingApp::meet));
  reader->read(kLook);
  const pid_t daemon = processNamed("dbus-daemon", "accessibility");
  const double browserBefore = cpuSeconds(browser.pid);
  const double daemonBefore = daemon != 0 ? cpuSeconds(daemon) : 0;
  const double selfBefore = cpuSeconds(getpid());
  const auto started = std::chrono::steady_clock::now();
  double nodes = 0;
  for (auto _ : state) nodes += static_cast<double>(reader->read(kLook).walk.nodes);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto percent = [wall](double seconds) { return seconds / wall * 100; };
  state.counters["nodes_per_look"] = benchmark::Counter(nodes, benchmark::Counter::kAvgIterations);
  state.counters["browser_cpu_percent"] = percent(cpuSeconds(browser.pid) - browserBefore);
  if (daemon != 0)
    state.counters["bus_daemon_cpu_percent"] = percent(cpuSeconds(daemon) - daemonBefore);
  const double selfSeconds = cpuSeconds(getpid()) - selfBefore;
  state.counters["reader_cpu_percent"] = percent(selfSeconds);
  // The reader's own cost of one element, whatever the browser's speed made of the looks.
  if (nodes > 0) state.counters["reader_cpu_us_per_node"] = selfSeconds * 1e6 / nodes;
}
BENCHMARK(BM_ReaderLooksBackToBackCpuSplit)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_PackageSearchForTheBrowser(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(packagedVersion(BROWSER_PATH));
  }
}
BENCHMARK(BM_PackageSearchForTheBrowser)->Unit(benchmark::kMillisecond);

void BM_ListingTheBrowserAtALook(benchmark::State& state) {
  Browser& browser = Browser::shared();
  AppNaming::Roots roots = AppNaming::Roots::system();
  roots.applications.insert(roots.applications.begin(), browser.dir.path() / "data/applications");
  atspi::ProcessTargets targets(roots);
  const std::string_view ids[] = {"google-chrome"};
  const std::string_view executables[] = {"google-chrome"};
  // Until the worker has the version: from then on a look only reads each process's stat.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto listed = targets.list(ids, executables);
    if (!listed.empty() && listed.front().appVersion) break;
    std::this_thread::sleep_for(50ms);
  }
  for (auto _ : state) {
    const auto listed = targets.list(ids, executables);
    if (listed.empty()) state.SkipWithError("the browser is not listed");
  }
}
BENCHMARK(BM_ListingTheBrowserAtALook)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellora
