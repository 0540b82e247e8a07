#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "recorder/meeting/atspi/atspi_transport.h"
#include "recorder/meeting/atspi/testing/dbus_messages.h"
#include "recorder/meeting/testing/simulated_meeting_clock.h"

namespace pellora::atspi::testing {

// A scriptable connection: each call is answered from `answers` (by bus name, object path and
// method, else by object path and method) when the reading side polls, oldest call first;
// every call sent is recorded. A poll that has nothing to answer waits as a quiet socket does:
// `clock` moves on to the poll's end.
class FakeTransport : public Transport {
 public:
  explicit FakeTransport(pellora::testing::SimulatedMeetingClock& clock) : clock_(clock) {}

  struct Sent {
    std::string path;
    std::string method;
    std::string bus;
    bool operator==(const Sent&) const = default;
  };

  // "<path> <method>" or "<bus> <path> <method>" to the reply's arguments in GVariant text
  // ("(uint32 43,)"), or nothing for an error of the application's own. A call without an
  // entry is never answered.
  std::map<std::string, std::optional<std::string>> answers;
  // Calls answered by one poll: fewer keep the rest in flight, as a busy application does.
  std::size_t answersPerPoll = 1000;
  bool isConnected = true;
  // The bus goes away while the next poll reads (a hang-up shows only when the socket is read).
  bool hangsUpAtNextPoll = false;

  std::vector<Sent> sent;

  void answer(const std::string& path, const std::string& method,
              std::optional<std::string> reply) {
    answers[path + " " + method] = std::move(reply);
  }
  // An answer for the calls to one bus name only.
  void answerOn(const std::string& bus, const std::string& path, const std::string& method,
                std::optional<std::string> reply) {
    answers[bus + " " + path + " " + method] = std::move(reply);
  }
  // The calls sent for one method, by path, in the order they left.
  std::vector<std::string> pathsOf(const std::string& method) const {
    std::vector<std::string> paths;
    for (const Sent& call : sent) {
      if (call.method == method) paths.push_back(call.path);
    }
    return paths;
  }

  std::uint32_t send(const OutgoingCall& call) override {
    if (!isConnected) return 0;
    sent.push_back({std::string(call.path), call.method, std::string(call.bus)});
    pending_.push_back({++serial_, sent.back()});
    return serial_;
  }

  void poll(MeetingClock::time_point until, std::vector<IncomingReply>& replies) override {
    if (hangsUpAtNextPoll) {
      isConnected = false;
      return;
    }
    std::size_t answered = 0;
    for (auto call = pending_.begin(); call != pending_.end() && answered < answersPerPoll;) {
      const Sent& asked = call->second;
      auto found = answers.find(asked.bus + " " + asked.path + " " + asked.method);
      if (found == answers.end()) found = answers.find(asked.path + " " + asked.method);
      if (found == answers.end()) {
        ++call;
        continue;
      }
      IncomingReply reply;
      reply.serial = call->first;
      reply.answered = true;
      reply.message =
          found->second ? methodReturn(*found->second, call->first) : errorReply(call->first);
      replies.push_back(std::move(reply));
      call = pending_.erase(call);
      ++answered;
    }
    // Nothing to answer: the whole wait passes. A wait without end would never return.
    if (answered == 0 && until != MeetingClock::time_point::max()) clock_.advanceTo(until);
  }

  bool connected() override { return isConnected; }

 private:
  pellora::testing::SimulatedMeetingClock& clock_;
  std::uint32_t serial_ = 0;
  std::deque<std::pair<std::uint32_t, Sent>> pending_;
};

}  // namespace pellora::atspi::testing
