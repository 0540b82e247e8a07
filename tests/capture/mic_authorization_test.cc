/*
 * Checks that microphone authorization reports granted and that request answers true exactly once
 * before it returns. It also checks that every status survives a round trip through its raw
 * string, and that an unknown string maps to no status.
 */
#include "recorder/capture/mic_authorization.h"

#include <gtest/gtest.h>

namespace pellora {
namespace {

TEST(MicAuthorizationTest, GrantedAndRequestAnswersOnceAtOnce) {
  EXPECT_EQ(MicAuthorization::status(), MicAuthorization::Status::granted);
  std::vector<bool> answers;
  MicAuthorization::request([&](bool granted) { answers.push_back(granted); });
  // The vector is compared right after request returns, so a deferred or repeated callback would
  // fail this.
  EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST(MicAuthorizationTest, RawValuesRoundTrip) {
  using MicAuthorization::Status;
  for (Status status :
       {Status::granted, Status::denied, Status::undetermined, Status::restricted}) {
    EXPECT_EQ(MicAuthorization::statusFromRaw(MicAuthorization::rawValue(status)), status);
  }
  EXPECT_EQ(MicAuthorization::rawValue(Status::undetermined), "undetermined");
  EXPECT_EQ(MicAuthorization::statusFromRaw("authorized"), std::nullopt);
}

}  // namespace
}  // namespace pellora
