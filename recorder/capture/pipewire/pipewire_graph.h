#pragma once

// The part of the PipeWire graph this back end keeps: audio nodes, their ports, clients,
// links and the "default" and "settings" metadata. Main thread only.

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <cstdint>
#include <string>

#include "recorder/capture/pipewire/pipewire_props.h"
#include "recorder/capture/pipewire/pipewire_ptr.h"

namespace pellora::pipewire {

class PipeWireAudioHardware;

// A node of audio media class, bound so that its full properties and state are known.
struct Node {
  PipeWireAudioHardware* owner = nullptr;
  std::uint32_t global = 0;
  std::uint64_t serial = 0;
  AudioObjectID id = 0;
  Props props;  // the registry's subset until the first info, then the node's own
  bool hasInfo = false;
  pw_node_state state = PW_NODE_STATE_CREATING;
  ProxyPtr proxy;
  Hook listener;  // after `proxy`: removed before it is destroyed

  std::string mediaClass() const { return text(props, PW_KEY_MEDIA_CLASS); }
};

struct Port {
  std::uint32_t global = 0;
  std::uint32_t node = 0;
  std::uint32_t portID = 0;
  bool isOutput = false;
  bool isMonitor = false;
  std::string channel;
  std::string name;
};

struct Client {
  PipeWireAudioHardware* owner = nullptr;
  std::uint32_t global = 0;
  Props props;
  bool hasInfo = false;
  ProxyPtr proxy;
  Hook listener;  // after `proxy`: removed before it is destroyed
};

struct Link {
  std::uint32_t global = 0;
  std::uint32_t outputNode = 0;
  std::uint32_t inputNode = 0;
};

struct Metadata {
  PipeWireAudioHardware* owner = nullptr;
  std::string name;
  Props values;  // subject 0 only
  ProxyPtr proxy;
  Hook listener;  // after `proxy`: removed before it is destroyed
};

}  // namespace pellora::pipewire
