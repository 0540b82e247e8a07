#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "recorder/capture/audio_object.h"
#include "recorder/capture/running_apps.h"

namespace pellora {

// A process using the audio layer, named after its application.
struct MicProcess {
  std::int32_t pid = 0;
  std::string app;
  std::optional<std::string> bundleId;
  bool isActive = false;  // capturing audio input now

  bool operator==(const MicProcess&) const = default;
};

// A process that started (isActive true) or stopped using a microphone.
struct MicChange {
  MicProcess process;
  bool isActive = false;

  bool operator==(const MicChange&) const = default;
};

// The processes capturing audio input now. Main thread only.
class MicActivity {
 public:
  explicit MicActivity(AudioHardware& hardware, RunningApps apps = RunningApps());

  // Every process object that is running input, named, sorted by pid. A process that goes
  // away while it is read is skipped; any other failure throws AudioObject::Failure.
  std::vector<MicProcess> snapshot();

  // Identities by pid, kept while the pid stays in the layer's process list, so the naming
  // (procfs and desktop-file reads) runs once per process rather than once per poll.
  const std::map<std::int32_t, AppIdentity>& identities() const { return identities_; }

 private:
  AudioObject audio_;
  RunningApps apps_;
  std::map<std::int32_t, AppIdentity> identities_;
};

// Where a microphone watch gets its snapshots.
class MicSnapshotSource {
 public:
  virtual ~MicSnapshotSource() = default;
  // The snapshots to compare next, oldest first; `afterMs` is the whole milliseconds since
  // the watch started. Throws when the system cannot be read.
  virtual std::vector<std::vector<MicProcess>> snapshots(std::int64_t afterMs) = 0;
  // Whether the audio service can be reached now: a failing look while it cannot is an
  // outage to wait out, not the end of the watch.
  virtual bool serviceIsRunning() { return true; }
  // How many times the connection to the audio service came back since the source was made.
  virtual std::uint64_t serviceReturns() { return 0; }
};

// One snapshot of the live system per call.
class SystemMicSource : public MicSnapshotSource {
 public:
  explicit SystemMicSource(AudioHardware& hardware, RunningApps apps = RunningApps());
  ~SystemMicSource() override;
  SystemMicSource(const SystemMicSource&) = delete;
  SystemMicSource& operator=(const SystemMicSource&) = delete;

  std::vector<std::vector<MicProcess>> snapshots(std::int64_t afterMs) override;
  bool serviceIsRunning() override;
  std::uint64_t serviceReturns() override { return returns_; }

  MicActivity activity;

 private:
  AudioHardware& hardware_;
  std::optional<ListenerID> serviceListener_;
  bool wasRunning_ = true;
  std::uint64_t returns_ = 0;
};

// Turns successive snapshots into start and stop changes. Only the appearance and
// disappearance of a pid count; a process that stays active is not reported again even if
// its name changes.
class MicWatchDiff {
 public:
  // `ownPID` (this program) is never reported.
  explicit MicWatchDiff(std::int32_t ownPID) : ownPID_(ownPID) {}

  // Started processes (as in `snapshot`) and stopped ones (as they were reported when they
  // started), together sorted by pid. The first call reports every active process.
  // `holdStops`: a process missing from `snapshot` is not reported stopped yet and stays
  // counted as running (programs re-open their streams after the audio service restarted).
  std::vector<MicChange> changes(const std::vector<MicProcess>& snapshot, bool holdStops = false);

  bool operator==(const MicWatchDiff&) const = default;

 private:
  std::int32_t ownPID_;
  std::map<std::int32_t, MicProcess> running_;  // reported active, not yet reported stopped
};

}  // namespace pellora
