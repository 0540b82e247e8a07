#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recorder/meeting/atspi/atspi_transport.h"

namespace pellora::atspi::testing {

// A scriptable connection: each call is answered from `answers` (by object path and method)
// when the reading side polls, oldest call first; every call sent is recorded.
class FakeTransport : public Transport {
 public:
  struct Sent {
    std::string path;
    std::string method;
    bool operator==(const Sent&) const = default;
  };

  // "<path> <method>" to the reply's arguments in GVariant text ("(uint32 43,)"), or nothing
  // for an error of the application's own. A call without an entry is never answered.
  std::map<std::string, std::optional<std::string>> answers;
  // Calls answered by one poll: fewer keep the rest in flight, as a busy application does.
  std::size_t answersPerPoll = 1000;
  bool isConnected = true;

  std::vector<Sent> sent;

  void answer(const std::string& path, const std::string& method,
              std::optional<std::string> reply) {
    answers[path + " " + method] = std::move(reply);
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
    sent.push_back({std::string(call.path), call.method});
    pending_.push_back({++serial_, std::string(call.path) + " " + call.method});
    return serial_;
  }

  void poll(Clock::time_point until, std::vector<IncomingReply>& replies) override {
    std::size_t answered = 0;
    for (auto call = pending_.begin(); call != pending_.end() && answered < answersPerPoll;) {
      const auto found = answers.find(call->second);
      if (found == answers.end()) {
        ++call;
        continue;
      }
      IncomingReply reply;
      reply.serial = call->first;
      reply.answered = true;
      if (found->second) {
        reply.body = adoptVariant(
            g_variant_parse(nullptr, found->second->c_str(), nullptr, nullptr, nullptr));
      }
      replies.push_back(std::move(reply));
      call = pending_.erase(call);
      ++answered;
    }
    // Nothing to answer: the time passes as it would on a socket that stays quiet.
    if (answered == 0) {
      std::this_thread::sleep_until(std::min(until, Clock::now() + std::chrono::milliseconds(1)));
    }
  }

  bool connected() override { return isConnected; }

 private:
  std::uint32_t serial_ = 0;
  std::deque<std::pair<std::uint32_t, std::string>> pending_;
};

}  // namespace pellora::atspi::testing
