/*
 * Tests the stdout-line checker from protocol_schema.h in two ways. Lines shaped as the recorder
 * writes them must come back with no problem. Broken lines must come back with a problem text that
 * contains the expected JSON-pointer place and message start. Each loop runs through its whole
 * table and prints the offending line, so one bad entry does not hide the others.
 */
#include "tests/support/protocol_schema.h"

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

TEST(ProtocolSchemaTest, AllowsLinesAsTheProgramWritesThem) {
  // Edge values ride along on purpose: a window id of 4294967295, the largest 32-bit unsigned
  // value, a null title, an empty message and a level of 0.0 must all still pass.
  const char* const lines[] = {
      R"({"v":1,"type":"version","version":"0.4.0-preview.10","protocol":1,"os":"linux"})",
      R"({"v":1,"type":"levels","you":0.0,"others":1})",
      R"({"v":1,"type":"screenTarget","t":3.5,"app":"x","windows":[{"id":4294967295,"title":null,"w":640,"h":480}]})",
      R"({"v":1,"type":"warning","code":"write_gaps","message":"","failedWrites":3})",
      R"({"v":1,"type":"warning","code":"meeting_ui_unknown","message":"m","reason":"test_window"})",
      R"({"v":1,"type":"warning","code":"meeting_ui_unknown","message":"m","reason":"language","app":"zoom","version":null})",
      R"({"v":1,"type":"selfTest","result":"failed","peak":0,"reason":"no sink"})",
      R"({"v":1,"type":"screenGrant","t":12.5,"token":"3f6c2a1e-8d4b-4c2a-9b1e-5a7d0c9e2f41"})",
      R"({"v":1,"type":"screenPickCancelled"})",
  };
  // Comparing against std::nullopt makes a failure print the problem string next to the line that
  // caused it.
  for (const char* line : lines) EXPECT_EQ(protocolLineProblem(line), std::nullopt) << line;
}

// Each broken line is refused with a problem that names the broken place by its JSON pointer.
TEST(ProtocolSchemaTest, RefusesBrokenLinesNamingThePlace) {
  // The place is matched as a substring, so it may stop partway through a message, as in "Expected
  // number less than". The same line may appear twice to check two problems it causes.
  const struct {
    const char* line;
    const char* place;
  } cases[] = {
      // A renamed member: the new name is not allowed and the old one is missing.
      {R"({"v":1,"type":"levels","you":0.5,"other":0.1})", "/other: member not allowed"},
      {R"({"v":1,"type":"levels","you":0.5,"other":0.1})", "/others: required member missing"},
      {R"({"v":1,"type":"levels","you":"0.5","others":0.1})", "/you: Value type not permitted"},
      {R"({"v":1,"type":"levels","you":1.5,"others":0.1})", "/you: Expected number less than"},
      {R"({"v":1,"type":"beep"})", "/type: \"beep\" is not one the schema knows"},
      {R"({"v":1,"kind":"version"})", "/type: required member missing"},
      {R"({"v":2,"type":"axTrust","trusted":true})", "/v: Failed to match expected value"},
      {R"({"v":1,"type":"screenTarget","t":1,"app":"a","windows":[{"id":-1,"title":"x","w":1,"h":1}]})",
       "/windows/0/id: Expected number greater than or equal to"},
      {R"({"v":1,"type":"screenTarget","t":1,"app":"a","windows":[{"id":4294967296,"title":"x","w":1,"h":1}]})",
       "/windows/0/id: Expected number less than or equal to"},
      {R"({"v":1,"type":"participants","t":1,"people":[{"name":"A","presenting":false}]})",
       "/people/0/muted: required member missing"},
      {R"({"v":1,"type":"stopped","path":"p","frames":1.5,"seconds":0,"failedWrites":0,"reason":"requested"})",
       "/frames: Value type not permitted"},
      {R"({"v":1,"type":"stopped","path":"p","frames":1,"seconds":0,"failedWrites":0,"reason":"done"})",
       "/reason: Failed to match against any enum values"},
      // A warning shape is chosen by its code: write_gaps needs its count, others refuse one.
      {R"({"v":1,"type":"warning","code":"write_gaps","message":"m"})",
       "/failedWrites: required member missing"},
      {R"({"v":1,"type":"warning","code":"limit_near","message":"m","failedWrites":1})",
       "/failedWrites: member not allowed"},
      {R"({"v":1,"type":"warning","code":"oops","message":"m"})", "/code: \"oops\" is not one"},
      {"[1]", "(root): not an object"},
      {"{\"v\":1,", "(root): not JSON"},
  };
  // Each case checks only that its fragment is present; a problem text naming more places still
  // passes.
  for (const auto& c : cases) {
    const std::optional<std::string> problem = protocolLineProblem(c.line);
    // ASSERT ends the test at the first line that was wrongly accepted, because the next line
    // dereferences the problem.
    ASSERT_TRUE(problem) << c.line;
    EXPECT_NE(problem->find(c.place), std::string::npos) << c.line << "\n" << *problem;
  }
}

}  // namespace
}  // namespace pellora::testing
