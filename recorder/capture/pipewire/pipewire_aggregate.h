#pragma once

// The aggregate device and the links it asked for.

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "recorder/capture/audio_hardware.h"
#include "recorder/capture/pipewire/cycle_timing.h"
#include "recorder/capture/pipewire/pipewire_ptr.h"

namespace pellora::pipewire {

class PipeWireAudioHardware;

struct Aggregate;

// One link this layer asked for, from a port of another node to a port of our filter.
struct LinkRequest {
  Aggregate* aggregate = nullptr;
  std::uint32_t outputPort = 0;
  std::uint32_t inputPort = 0;
  ProxyPtr proxy;
  Hook listener;  // after `proxy`: removed before it is destroyed
  std::uint32_t bound = SPA_ID_INVALID;
  int error = 0;
  bool removed = false;
};

struct Tap {
  std::string uuid;
  std::string name;
  std::vector<std::int32_t> excludedPIDs;
};

// The aggregate device: one pw_filter node with the microphone's channels and, with a tap, a
// stereo pair fed by every included playback stream.
//
// Threads: everything is main-thread state except `running`, `inCallback`, `lossReported`,
// `droppedFrames`, `callback`, the filter ports and the scratch buffers, which the process
// callback uses on whatever thread PipeWire runs it. `callback` and the buffers are written
// only while `running` is false and `inCallback` has been seen at 0 after that store: the
// callback raises `inCallback` before it reads `running` (both sequentially consistent), so
// a callback that saw `running` true is still counted when the stopping side looks.
struct Aggregate {
  PipeWireAudioHardware* owner = nullptr;
  AudioObjectID id = 0;
  std::string uid;
  std::string name;
  std::uint32_t micNode = 0;  // global id of the microphone node
  std::uint32_t micChannels = 0;
  bool hasTap = false;
  std::vector<std::int32_t> excludedPIDs;

  FilterPtr filter;
  Hook filterListener;  // after `filter`
  bool filterFailed = false;
  std::vector<void*> micPorts;
  void* tapPorts[2] = {nullptr, nullptr};
  std::vector<std::string> portNames;  // mic ports, then tap ports, as named in the graph
  std::vector<std::uint32_t> portGlobals;
  std::uint32_t nodeGlobal = SPA_ID_INVALID;

  std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<LinkRequest>> links;
  std::set<std::pair<std::uint32_t, std::uint32_t>> refusedLinks;
  std::map<std::uint32_t, bool> tapVerdicts;  // node global -> included

  IOProcID proc = 0;
  bool started = false;
  // A stop gave up waiting for a callback in flight: until `inCallback` is seen at 0 it may
  // still use `callback`, the ports and the scratch buffers, so none of them is freed.
  bool callbackMayRun = false;
  AudioInputCallback callback;
  std::atomic<bool> running{false};
  std::atomic<int> inCallback{0};
  std::uint32_t rate = 0;  // the graph rate asked for, locked and reported; set before connect
  pw_loop* mainLoop = nullptr;
  // Set once by the process callback when the graph's rate leaves `rate` or the filter can
  // no longer deliver; the main loop then reports the device as gone.
  std::atomic<bool> lossReported{false};
  std::atomic<std::uint64_t> droppedFrames{0};  // frames of a cycle beyond what it could hold
  // Frames the graph's clock passed without a cycle for us (the server skipped cycles under
  // load), handed on as silence so the file keeps step with the clock.
  std::atomic<std::uint64_t> skippedFrames{0};
  // Process-callback state: the graph clock of the last cycle. Reset (while not running) at
  // every start.
  SkippedCycles skips;
  std::vector<float> micScratch;
  std::vector<float> tapScratch;
  AudioBuffer rtBuffers[2];
  // One per port (microphone ports, then tap ports): the buffer taken for this cycle.
  struct PortSamples {
    pw_buffer* buffer = nullptr;
    const float* data = nullptr;
    std::uint32_t count = 0;
  };
  std::vector<PortSamples> portSamples;

  bool ready() const { return portGlobals.size() == portNames.size(); }
};

}  // namespace pellora::pipewire
