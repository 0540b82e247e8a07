/*
 * Drives WriteWatch::observe one second at a time with a write tally that either grows or holds
 * still, and checks the report it returns (or none) against a table keyed by second. A second test
 * checks the wording WriteWatch::kind gives for status codes.
 */
#include "recorder/capture/write_watch.h"

#include <gtest/gtest.h>

#include <map>

namespace pellora {
namespace {

using Report = WriteWatch::Report;

// A run of seconds in which the tally grows by one each second, or stays put.
struct Burst {
  bool grows;
  int seconds;
};

struct Case {
  const char* name;
  std::vector<Burst> runs;
  std::map<int, Report> reports;  // by second (0-based); every other second reports nothing
};

// Passed on every observe call, so each expected failing report carries it back.
constexpr AudioStatus status = -34;

TEST(WriteWatchTest, Sequences) {
  // Seconds count across runs. In the second-burst case, growth at seconds 0–1 gives tally 2, then
  // ten seconds hold it still, and growth at 12–16 lifts it to 7. So notSaving(7) falls at second
  // 16, the fifth growing second of that burst.
  const Case cases[] = {
      {"a steady tally reports nothing", {{false, 120}}, {}},
      {"five seconds of growth warn at once and declare not saving at the fifth",
       {{true, 5}},
       {{0, Report::failing(status, 1)}, {4, Report::notSaving(5)}}},
      {"a quiet second before the fifth returns to clean silently",
       {{true, 4}, {false, 1}, {false, 10}},
       {{0, Report::failing(status, 1)}}},
      {"reminders every 60 seconds, recovery, and an immediate warning after recovery",
       {{true, 5}, {true, 120}, {false, 1}, {true, 1}},
       {{0, Report::failing(status, 1)},
        {4, Report::notSaving(5)},
        {64, Report::stillFailing(65)},
        {124, Report::stillFailing(125)},
        {125, Report::saving(125)},
        {126, Report::failing(status, 126)}}},
      {"a second burst within 60 seconds does not warn again but still declares not saving",
       {{true, 2}, {false, 10}, {true, 5}},
       {{0, Report::failing(status, 1)}, {16, Report::notSaving(7)}}},
      {"a burst 59 seconds after the warning stays quiet",
       {{true, 1}, {false, 58}, {true, 1}},
       {{0, Report::failing(status, 1)}}},
      {"a burst 60 seconds after the warning warns again",
       {{true, 1}, {false, 59}, {true, 1}},
       {{0, Report::failing(status, 1)}, {60, Report::failing(status, 2)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWatch watch;
    std::int64_t tally = 0;
    int second = 0;
    for (const Burst& run : c.runs) {
      for (int i = 0; i < run.seconds; ++i, ++second) {
        // The tally grows before observe is called, so the first growing second reports tally 1.
        if (run.grows) ++tally;
        const auto expected = c.reports.find(second);
        SCOPED_TRACE(second);
        // A second missing from the table must yield nullopt, so any unexpected report fails the
        // case.
        EXPECT_EQ(watch.observe(tally, status),
                  expected == c.reports.end() ? std::nullopt : std::optional(expected->second));
      }
    }
  }
}

TEST(WriteWatchTest, KindOfRefusal) {
  // Several codes share one wording, and both -5 and 0 get the audio file error text.
  const std::pair<AudioStatus, const char*> cases[] = {
      {-34, "the disk is full or refused the write"},
      {-36, "the disk is full or refused the write"},
      {-40, "the disk is full or refused the write"},
      {1919512167, "the disk fell behind and the audio buffer filled up"},
      {-5, "an audio file error"},
      {0, "an audio file error"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(WriteWatch::kind(code), text);
  }
}

}  // namespace
}  // namespace pellora
