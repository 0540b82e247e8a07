// The bound between the stdin reader thread and the main queue: on its own, and with the real
// reader on a pipe whose peer writes faster than a busy main thread takes lines.
#include "recorder/cli/line_hand_over.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "recorder/cli/stop_triggers.h"
#include "recorder/cli/watch_screen_session.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(LineHandOver, TheReaderWaitsAtTheBoundAndGoesOnAsTheMainSideTakes) {
  constexpr std::size_t lineBytes = 10;
  constexpr std::size_t total = 8;
  const struct {
    const char* name;
    LineHandOver::Limits limits;
    std::size_t fit;  // lines in flight at the bound
  } cases[] = {
      {"at the line count", {3, 1000}, 3},
      {"at the byte count", {100, 25}, 2},
      {"a line larger than the byte count goes alone", {100, 5}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineHandOver handOver(c.limits);
    std::atomic<std::size_t> admitted = 0;
    std::thread reader([&] {
      for (std::size_t i = 0; i < total && handOver.admit(lineBytes); ++i) ++admitted;
    });
    ASSERT_TRUE(waitUntil([&] { return handOver.state().readerWaits; }));
    EXPECT_EQ(admitted, c.fit);
    EXPECT_EQ(handOver.state().lines, c.fit);
    EXPECT_EQ(handOver.state().bytes, c.fit * lineBytes);
    // Every line the main side takes lets exactly one more in.
    for (std::size_t next = c.fit + 1; next <= total; ++next) {
      handOver.taken(lineBytes);
      ASSERT_TRUE(waitUntil(
          [&] { return admitted == next && (next == total || handOver.state().readerWaits); }));
      EXPECT_EQ(handOver.state().lines, c.fit);
    }
    reader.join();
  }
}

TEST(LineHandOver, AbandoningReleasesAWaitingReaderAndRefusesEveryLaterLine) {
  LineHandOver handOver({1, 100});
  ASSERT_TRUE(handOver.admit(10));
  std::optional<bool> answer;
  std::thread reader([&] { answer = handOver.admit(10); });
  ASSERT_TRUE(waitUntil([&] { return handOver.state().readerWaits; }));
  handOver.abandon();
  reader.join();
  EXPECT_EQ(answer, false);
  handOver.taken(10);
  EXPECT_FALSE(handOver.admit(10));
}

// A peer writing short lines non-stop while the main thread is busy: the reader fills the
// hand-over and leaves the rest in the pipe, which holds the peer up; once the main thread
// takes lines, all of them arrive in order, followed by the end of input.
TEST(StdinHandOver, AReaderAheadOfABusyMainThreadWaitsAndEveryLineArrivesInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::vector<std::string> lines;
  std::optional<StopReason> stopped;
  StopTriggers triggers([&](StopReason reason) { stopped = reason; },
                        [&](const std::string& line) { lines.push_back(line); });
  triggers.start(fds[0], {.lines = 4, .bytes = 1 << 20});

  constexpr int count = 20000;  // far more than the pipe holds
  // Over the line limit, starting like a stop: it must reach the session as no command at all.
  std::string overlong = R"({"cmd":"stop"})";
  overlong.append(StdinCommand::maxLineBytes, ' ');
  const std::string capture = R"({"cmd":"capture","window":7,"trigger":"auto"})";
  std::atomic<std::size_t> written = 0;
  std::atomic<bool> finished = false;
  std::thread peer([&] {
    const auto send = [&](const std::string& line) {
      const std::string bytes = line + "\n";
      for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += std::size_t(n);
      }
      written += bytes.size();
    };
    for (int i = 0; i < count; ++i) send("line " + std::to_string(i));
    send(overlong);
    send(capture);
    ::close(fds[1]);
    finished = true;
  });

  // Busy: nothing is taken until the peer has made no progress for a while.
  std::size_t seen = 0;
  auto still = std::chrono::steady_clock::now();
  const auto giveUp = still + 10s;
  while (!finished && std::chrono::steady_clock::now() < giveUp) {
    if (written != seen) {
      seen = written;
      still = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still > 200ms) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(finished) << "the reader took " << written << " bytes without the main thread";
  EXPECT_LT(written, std::size_t(128) << 10);

  while (!stopped) g_main_context_iteration(nullptr, TRUE);
  peer.join();
  ::close(fds[0]);
  EXPECT_EQ(stopped, StopReason::stdinClosed);
  ASSERT_EQ(lines.size(), std::size_t(count) + 2);
  int outOfOrder = 0;
  for (int i = 0; i < count; ++i) outOfOrder += lines[i] != "line " + std::to_string(i);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(lines[count].substr(0, 14), R"({"cmd":"stop"})");
  EXPECT_FALSE(parseScreenStdinCommand(lines[count]));
  const auto request = parseScreenStdinCommand(lines[count + 1]);
  ASSERT_TRUE(request);
  EXPECT_TRUE(std::holds_alternative<CaptureRequest>(*request));
}

}  // namespace
}  // namespace pellora
