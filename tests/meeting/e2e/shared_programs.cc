/*
 * Starts the GTK test program and the browser at most once per test binary and stops both when the
 * binary's global test environment tears down. Each program lives in a function-local static
 * Running that owns its temporary folder and its process; a non-null process marks the program as
 * started, so later calls return the same pid. testProgram copies the built program into a private
 * folder as "zoom" beside a version file. browser writes a desktop file and then calls
 * startBrowser. Both calls return only once the process's application is on the accessibility bus,
 * and throw otherwise. The path accessors call browser() first, so the folder exists before its
 * path is handed out.
 */
#include "tests/meeting/e2e/shared_programs.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "recorder/meeting/atspi/atspi_meeting_accessibility.h"

namespace pellora::testing {

namespace {

using namespace std::chrono_literals;

// Owns one started program; stop resets the process before the folder, so the folder is removed
// only after the process has ended.
struct Running {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Subprocess> process;
};

// Created on first call and kept until exit, so every test in the binary shares the same program.
Running& gtkProgram() {
  static Running running;
  return running;
}
Running& browserProgram() {
  static Running running;
  return running;
}

// Waits until `pid` has its application object on the accessibility bus.
void awaitOnBus(pid_t pid, std::chrono::seconds limit, const char* what) {
  // A fresh reader for each wait, polled every 100 ms; a program that never registers ends the
  // wait with an exception rather than a hang.
  atspi::AtspiMeetingAccessibility bus;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (bus.applicationBus(pid).bus) return;
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error(std::string(what) + " never joined the accessibility bus");
}

// Safe to call on a program that was never started or was already stopped: process is null then.
void stop(Running& running) {
  if (!running.process) return;
  ::kill(running.process->pid(), SIGCONT);
  running.process->signal(SIGTERM);
  running.process->wait(10s);
  running.process.reset();
  running.dir.reset();
}

// Ends the programs once every test has run.
class StopPrograms : public ::testing::Environment {
 public:
  void TearDown() override { SharedPrograms::stopAll(); }
};
// gtest takes ownership of the environment; the pointer is kept only so that registration happens
// during static initialisation.
[[maybe_unused]] ::testing::Environment* const kStopPrograms =
    ::testing::AddGlobalTestEnvironment(new StopPrograms);

// A participants list of two, a join button, and an input and an editable region whose text
// differs from every label.
const char* kPage = R"(<!doctype html>
<html lang="en"><head><title>Pellora Meet Test</title></head><body>
<h1>Pellora Meet Test</h1>
<div id="people" role="list" aria-label="Participants">
  <div role="listitem" aria-label="Ada Lovelace">Ada Lovelace</div>
  <div role="listitem" aria-label="Grace Hopper">Grace Hopper</div>
</div>
<button id="join">Join now</button>
<input id="chat" aria-label="Chat message" value="secret-chat-words">
<div contenteditable="true" aria-label="Editor">secret-editor-text</div>
</body></html>
)";

}  // namespace

pid_t SharedPrograms::testProgram() {
  Running& running = gtkProgram();
  if (running.process) return running.process->pid();
  // Without an accessibility bus address the program could never be found on the bus, so the test
  // fails at once instead of after the 20 s wait.
  if (std::getenv("AT_SPI_BUS_ADDRESS") == nullptr) {
    throw std::runtime_error("run under scripts/test-env: no accessibility bus");
  }
  running.dir = std::make_unique<TempDir>("pellora-zoom");
  const auto program = running.dir->path() / "zoom";
  // The folder is new on each start, so the copy's destination never exists already.
  std::filesystem::copy_file(MEETING_A11Y_TEST_APP_PATH, program);
  std::ofstream(running.dir->path() / "version.txt") << kTestProgramVersion << "\n";
  running.process = std::make_unique<Subprocess>(std::vector<std::string>{program.string()});
  // Waits for the program's first output line, then for its application object on the bus.
  running.process->waitForLines(1, 20s);
  awaitOnBus(running.process->pid(), 20s, "the GTK test program");
  return running.process->pid();
}

pid_t SharedPrograms::browser() {
  Running& running = browserProgram();
  if (running.process) return running.process->pid();
  running.dir = std::make_unique<TempDir>("pellora-browser");
  const auto& dir = running.dir->path();
  // browserDataHome returns dir/data, so a process given that folder as XDG_DATA_HOME finds this
  // desktop file under applications.
  std::filesystem::create_directories(dir / "data/applications");
  std::ofstream(dir / "data/applications/google-chrome.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test Chrome\nExec=" << BROWSER_PATH << " %U\n";
  running.process = startBrowser(dir, kPage);
  return running.process->pid();
}

std::unique_ptr<Subprocess> startBrowser(const std::filesystem::path& dir, std::string_view html) {
  std::ofstream(dir / "page.html") << html;
  // Output goes to a file, so the browser's helpers never hold the test's pipes open.
  const std::string command =
      "exec env ACCESSIBILITY_ENABLED=1 " + std::string(BROWSER_PATH) +
      " --no-sandbox --user-data-dir=" + (dir / "profile").string() +
      " --no-first-run --no-default-browser-check --disable-gpu --disable-extensions"
      " --disable-background-networking --disable-sync --disable-component-update"
      " --password-store=basic --window-size=1000,700 file://" +
      (dir / "page.html").string() + " >" + (dir / "browser.log").string() + " 2>&1";
  // The shell execs env, which execs the browser, so the Subprocess's pid is the browser's own and
  // awaitOnBus can look that pid up.
  auto process = std::make_unique<Subprocess>(std::vector<std::string>{"/bin/sh", "-c", command});
  awaitOnBus(process->pid(), 60s, "the browser");
  return process;
}

std::filesystem::path SharedPrograms::browserDataHome() {
  // Starts the browser if needed, so the folder exists before its path is returned.
  browser();
  return browserProgram().dir->path() / "data";
}

std::filesystem::path SharedPrograms::browserPage() {
  browser();
  return browserProgram().dir->path() / "page.html";
}

void SharedPrograms::stopAll() {
  // The browser goes first; each stop waits up to 10 s for its process.
  stop(browserProgram());
  stop(gtkProgram());
}

}  // namespace pellora::testing
