/*
 * A test double for ActivityStarting that keeps every begin (options, reason and the token it
 * handed out) and every ended token, in call order, so a test can check that they pair up.
 */
#pragma once

#include <string>
#include <vector>

#include "recorder/capture/recording_activity.h"

namespace pellora {

// Records every begin and end; tokens count up from 1.
class FakeActivityStarting : public ActivityStarting {
 public:
  struct Begun {
    std::uint64_t options;
    std::string reason;
    Token token;
    bool operator==(const Begun&) const = default;
  };

  Token begin(std::uint64_t options, const std::string& reason) override {
    begun.push_back({options, reason, nextToken});
    // Successive begins get 1, 2, 3. end accepts any token, including one never handed out.
    return nextToken++;
  }
  void end(Token token) override { ended.push_back(token); }

  std::vector<Begun> begun;
  std::vector<Token> ended;
  Token nextToken = 1;
};

}  // namespace pellora
