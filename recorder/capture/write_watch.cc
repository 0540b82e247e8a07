/*
 * Turns a once-per-second sample of the cumulative failed-write count into occasional reports, and
 * names failure kinds for people. `observe` decides growth by comparing the sample with the
 * previous one, then moves a three-state machine (clean, failing, notSaving) and returns a report
 * only on the transitions and periodic reminders. `kind` maps a status to a sentence.
 */
#include "recorder/capture/write_watch.h"

#include "recorder/capture/wav_file.h"

namespace pellora {

std::optional<WriteWatch::Report> WriteWatch::observe(std::int64_t failedWrites,
                                                      AudioStatus lastStatus) {
  // The first call compares with 0.
  const bool grew = lastFailedWrites_ < failedWrites;
  lastFailedWrites_ = failedWrites;
  if (secondsSinceWarning_) ++*secondsSinceWarning_;
  switch (state_) {
    case State::clean:
      if (!grew) return std::nullopt;
      state_ = State::failing;
      count_ = 1;
      // A failing report is given on the first failure ever, or once at least 60 observations have
      // passed since the last one.
      if (!secondsSinceWarning_ || *secondsSinceWarning_ >= reportEverySeconds) {
        secondsSinceWarning_ = 0;
        return Report::failing(lastStatus, failedWrites);
      }
      return std::nullopt;
    case State::failing:
      if (!grew) {
        state_ = State::clean;
        return std::nullopt;
      }
      // With failingSeconds 5, count_ is 1 at the first growth and climbs to 4; the fifth growth
      // in a row reports notSaving.
      if (count_ + 1 >= failingSeconds) {
        state_ = State::notSaving;
        count_ = 0;
        return Report::notSaving(failedWrites);
      }
      ++count_;
      return std::nullopt;
    case State::notSaving:
      if (!grew) {
        state_ = State::clean;
        // After recovery from notSaving, the next failure warns at once.
        secondsSinceWarning_.reset();
        return Report::saving(failedWrites);
      }
      // While failing persists, stillFailing comes every 60th growing observation.
      if (count_ + 1 >= reportEverySeconds) {
        count_ = 0;
        return Report::stillFailing(failedWrites);
      }
      ++count_;
      return std::nullopt;
  }
  return std::nullopt;
}

std::string WriteWatch::kind(AudioStatus status) {
  if (status == WavFile::diskFull || status == WavFile::ioError ||
      status == WavFile::positionError) {
    return "the disk is full or refused the write";
  }
  if (status == audio::kRingFull) return "the disk fell behind and the audio buffer filled up";
  return "an audio file error";
}

}  // namespace pellora
