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

namespace pellora::pipewire {

class PipeWireAudioHardware;

struct Aggregate;

// One link this layer asked for, from a port of another node to a port of our filter.
struct LinkRequest {
  Aggregate* aggregate = nullptr;
  std::uint32_t outputPort = 0;
  std::uint32_t inputPort = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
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
// Threads: everything is main-thread state except `running`, `callback`, the filter ports
// and the scratch buffers, which the process callback uses on the data thread. `callback`
// and the buffers are written only while `running` is false and the data loop has been
// flushed; `running` is published with release and read with acquire.
struct Aggregate {
  PipeWireAudioHardware* owner = nullptr;
  AudioObjectID id = 0;
  std::string uid;
  std::string name;
  std::uint32_t micNode = 0;  // global id of the microphone node
  std::uint32_t micChannels = 0;
  bool hasTap = false;
  std::vector<std::int32_t> excludedPIDs;

  pw_filter* filter = nullptr;
  spa_hook filterListener{};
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
  AudioInputCallback callback;
  std::atomic<bool> running{false};
  std::vector<float> micScratch;
  std::vector<float> tapScratch;
  AudioBuffer rtBuffers[2];

  bool ready() const { return portGlobals.size() == portNames.size(); }
};

}  // namespace pellora::pipewire
