// Timings and a fair opponent for watch-screen --grant in a Wayland session (scripts/test-env
// --wayland or --kde), through the recorder's own ScreenCast client:
//
//   portal_bench pick RECORDER ROUNDS
//       pick-and-capture --keep-grant of the one window on screen, the dialog's window and Share
//       clicked by the session helpers: per round the time from the click on Share
//       (the button's release) to the screenshot line. Prints the last grant as "token T".
//   portal_bench first-frame TOKEN ROUNDS
//       a cast restored with the grant, per round: from the first portal request to the grant
//       (CreateSession, SelectSources, Start, OpenPipeWireRemote) and from there to the first
//       frame through PortalVideo.
//   portal_bench cast TOKEN -- COMMAND ARGS...
//       opens the cast restored with the grant and runs COMMAND with "{fd}" and "{node}" in its
//       arguments replaced by the PipeWire remote's fd (inherited) and the stream's node; the
//       cast stays open until COMMAND ends or this program gets SIGTERM or SIGINT (then COMMAND
//       gets SIGINT, which gst-launch-1.0 answers by stopping its pipeline).
//
// Times are printed in milliseconds, one line per round, then the median.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recorder/common/glib_ptr.h"
#include "recorder/screens/portal/portal_video.h"
#include "recorder/screens/portal/screen_cast.h"
#include "tests/support/subprocess.h"
#include "tests/support/wayland_session.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void printMedian(std::vector<double> values) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  std::printf("median %.1f ms of %zu\n", values[values.size() / 2], values.size());
}

int pick(const std::string& recorder, int rounds) {
  std::vector<double> delays;
  std::string token;
  for (int round = 0; round < rounds; ++round) {
    testing::Subprocess picker({recorder, "pick-and-capture", "--out",
                                "/tmp/pellora-portal-bench-pick.jpg", "--keep-grant"});
    std::this_thread::sleep_for(3s);  // the dialog comes up
    double clicked = 0;
    {
      testing::RemoteInput input;
      // The one window, then Share: the click on Share ends with the button's release.
      testing::chooseWindowInDialog(input, true);
      clicked = monotonicSeconds();
    }
    if (picker.wait(30s) != 0) {
      std::fprintf(stderr, "pick-and-capture failed: %s\n", picker.stderrText().c_str());
      return 1;
    }
    for (const std::string& line : picker.stdoutLines()) {
      const nlohmann::json json = nlohmann::json::parse(line);
      if (json["type"] == "screenGrant") token = json["token"];
      if (json["type"] == "screenshot") {
        delays.push_back((json["t"].get<double>() - clicked) * 1000);
        std::printf("click to screenshot line: %.1f ms\n", delays.back());
      }
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(3s);  // the dialog goes
  }
  printMedian(delays);
  std::printf("token %s\n", token.c_str());
  return token.empty() ? 1 : 0;
}

int firstFrame(std::string token, int rounds) {
  std::vector<double> toGrant;
  std::vector<double> toFrame;
  for (int round = 0; round < rounds; ++round) {
    GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    std::unique_ptr<portal::PortalVideo> video;
    std::string failure;
    double asked = monotonicSeconds();
    double granted = 0;
    double framed = 0;
    portal::CastRequest request;
    request.restoreToken = token;
    request.answerTimeout = 15s;
    portal::ScreenCast cast(
        request,
        [&](portal::CastGrant grant) {
          granted = monotonicSeconds();
          if (grant.restoreToken) token = *grant.restoreToken;
          video = std::make_unique<portal::PortalVideo>(
              std::move(grant.remote), grant.stream.node,
              portal::PortalVideo::Callbacks{[&](std::shared_ptr<const PixelBuffer>) {
                                               if (framed == 0) framed = monotonicSeconds();
                                               g_main_loop_quit(loop.get());
                                             },
                                             nullptr,
                                             [&](std::string description) {
                                               failure = description;
                                               g_main_loop_quit(loop.get());
                                             }});
        },
        [&](portal::CastEnded end) {
          failure = end.description;
          g_main_loop_quit(loop.get());
        });
    g_main_loop_run(loop.get());
    video.reset();
    cast.close();
    if (framed == 0) {
      std::fprintf(stderr, "no frame: %s\n", failure.c_str());
      return 1;
    }
    toGrant.push_back((granted - asked) * 1000);
    toFrame.push_back((framed - granted) * 1000);
    std::printf("requests to grant %.1f ms, grant to first frame %.1f ms, total %.1f ms\n",
                toGrant.back(), toFrame.back(), (framed - asked) * 1000);
    std::fflush(stdout);
    std::this_thread::sleep_for(1s);
  }
  std::printf("requests to grant: ");
  printMedian(toGrant);
  std::printf("grant to first frame: ");
  printMedian(toFrame);
  return 0;
}

struct Cast {
  GMainLoopPtr loop{g_main_loop_new(nullptr, FALSE)};
  pid_t child = -1;
  int status = 1;
};

int cast(const std::string& token, std::vector<std::string> command) {
  Cast state;
  portal::CastRequest request;
  request.restoreToken = token;
  request.answerTimeout = 15s;
  portal::ScreenCast session(
      request,
      [&](portal::CastGrant grant) {
        const int fd = grant.remote.release();
        for (std::string& argument : command) {
          for (const auto& [name, value] :
               {std::pair<std::string, std::string>{"{fd}", std::to_string(fd)},
                {"{node}", std::to_string(grant.stream.node)}}) {
            if (const size_t at = argument.find(name); at != std::string::npos) {
              argument.replace(at, name.size(), value);
            }
          }
        }
        std::vector<char*> argv;
        for (std::string& argument : command) argv.push_back(argument.data());
        argv.push_back(nullptr);
        state.child = fork();
        if (state.child == 0) {
          // The portal's fd is close-on-exec, as every fd GDBus hands over.
          fcntl(fd, F_SETFD, 0);
          execvp(argv[0], argv.data());
          _exit(127);
        }
        close(fd);
        g_child_watch_add(
            state.child,
            [](GPid, gint status, gpointer data) {
              auto* cast = static_cast<Cast*>(data);
              cast->status = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
              cast->child = -1;
              g_main_loop_quit(cast->loop.get());
            },
            &state);
      },
      [&](portal::CastEnded end) {
        std::fprintf(stderr, "cast ended: %s\n", end.description.c_str());
        g_main_loop_quit(state.loop.get());
      });
  const auto stop = [](gpointer data) -> gboolean {
    auto* cast = static_cast<Cast*>(data);
    if (cast->child > 0) {
      kill(cast->child, SIGINT);
    } else {
      g_main_loop_quit(cast->loop.get());
    }
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, stop, &state);
  g_unix_signal_add(SIGINT, stop, &state);
  g_main_loop_run(state.loop.get());
  session.close();
  return state.status;
}

}  // namespace
}  // namespace pellora

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "pick") return pellora::pick(args[1], std::stoi(args[2]));
  if (args.size() >= 3 && args[0] == "first-frame") {
    return pellora::firstFrame(args[1], std::stoi(args[2]));
  }
  if (args.size() >= 4 && args[0] == "cast" && args[2] == "--") {
    return pellora::cast(args[1], {args.begin() + 3, args.end()});
  }
  std::fprintf(stderr,
               "usage: portal_bench pick RECORDER ROUNDS | first-frame TOKEN ROUNDS | "
               "cast TOKEN -- COMMAND ARGS...\n");
  return 2;
}
