/*
 * Keeps a model of the PipeWire graph from registry events: nodes, ports, clients, links and the
 * default and settings metadata, each in a map keyed by global id, with proxies bound for nodes,
 * clients and metadata so their info and property events reach the listeners. Node serials and
 * process ids are turned into AudioObjectIDs that are handed out once and never erased here.
 * derive() turns the model into the device list, the processes with audio streams and the two
 * default devices. Removals cascade to aggregates and their link requests, while core done and
 * error events drive the sync and the reconnect handshake.
 */
#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "recorder/capture/pipewire/pipewire_hardware.h"
#include "recorder/capture/pipewire/pipewire_listeners.h"

namespace pellora::pipewire {

// ---- Graph model --------------------------------------------------------------------------

void PipeWireAudioHardware::onGlobal(std::uint32_t id, const char* type, const spa_dict* dict) {
  Props props;
  assign(props, dict);
  const std::string_view kind(type);
  // Only device and audio stream classes are kept; any other node is dropped before a proxy is
  // bound and raises no change.
  if (kind == PW_TYPE_INTERFACE_Node) {
    const std::string mediaClass = text(props, PW_KEY_MEDIA_CLASS);
    if (!isDeviceClass(mediaClass) && !isAudioStreamClass(mediaClass)) return;
    auto node = std::make_unique<Node>();
    node->owner = this;
    node->global = id;
    // Without an object.serial the serial falls back to the global id.
    node->serial = std::uint64_t(number(props, PW_KEY_OBJECT_SERIAL).value_or(id));
    // The object id follows the serial, not the global id, since PipeWire can reuse global ids
    // while serials keep growing; a later global with the same serial gets the same object back.
    node->id = objectForNode(node->serial);
    node->props = std::move(props);
    // A failed bind leaves the node in the model without events, so only its registry properties
    // are known.
    node->proxy.reset(static_cast<pw_proxy*>(
        pw_registry_bind(registry(), id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0)));
    if (node->proxy) {
      pw_node_add_listener(reinterpret_cast<pw_node*>(node->proxy.get()), node->listener.get(),
                           &kNodeEvents, node.get());
    }
    nodes_[id] = std::move(node);
  } else if (kind == PW_TYPE_INTERFACE_Port) {
    Port port;
    port.global = id;
    // A port without a node id gets SPA_ID_INVALID and so matches no node in capturePorts or
    // playbackPorts.
    port.node = std::uint32_t(number(props, PW_KEY_NODE_ID).value_or(SPA_ID_INVALID));
    port.portID = std::uint32_t(number(props, PW_KEY_PORT_ID).value_or(0));
    port.isOutput = text(props, PW_KEY_PORT_DIRECTION) == "out";
    port.isMonitor = isTrue(props, PW_KEY_PORT_MONITOR);
    port.channel = text(props, PW_KEY_AUDIO_CHANNEL);
    port.name = text(props, PW_KEY_PORT_NAME);
    ports_[id] = std::move(port);
  } else if (kind == PW_TYPE_INTERFACE_Client) {
    auto client = std::make_unique<Client>();
    client->owner = this;
    client->global = id;
    client->props = std::move(props);
    client->proxy.reset(static_cast<pw_proxy*>(
        pw_registry_bind(registry(), id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0)));
    if (client->proxy) {
      pw_client_add_listener(reinterpret_cast<pw_client*>(client->proxy.get()),
                             client->listener.get(), &kClientEvents, client.get());
    }
    clients_[id] = std::move(client);
  } else if (kind == PW_TYPE_INTERFACE_Link) {
    Link link;
    link.global = id;
    link.outputNode = std::uint32_t(number(props, PW_KEY_LINK_OUTPUT_NODE).value_or(0));
    link.inputNode = std::uint32_t(number(props, PW_KEY_LINK_INPUT_NODE).value_or(0));
    links_[id] = link;
  } else if (kind == PW_TYPE_INTERFACE_Metadata) {
    const std::string name = text(props, PW_KEY_METADATA_NAME);
    // Only the default metadata (read by defaultDevice) and the settings metadata (read by
    // graphRate) are watched; others raise no change.
    if (name != "default" && name != "settings") return;
    auto metadata = std::make_unique<Metadata>();
    metadata->owner = this;
    metadata->name = name;
    metadata->proxy.reset(static_cast<pw_proxy*>(
        pw_registry_bind(registry(), id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0)));
    if (metadata->proxy) {
      pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(metadata->proxy.get()),
                               metadata->listener.get(), &kMetadataEvents, metadata.get());
    }
    metadata_[id] = std::move(metadata);
  } else {
    // Any other interface type is not modelled and does not call changed().
    return;
  }
  changed();
}

void PipeWireAudioHardware::onGlobalRemove(std::uint32_t id) {
  // The id is looked up in each map in turn; one found in none is tried as a link, and erasing an
  // absent key does nothing.
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    const AudioObjectID object = it->second->id;
    nodes_.erase(it);
    // Tap verdicts are keyed by node global, so a removed node's verdict must not carry over to a
    // later node given the same global id.
    for (auto& [aggregateID, aggregate] : aggregates_) aggregate->tapVerdicts.erase(id);
    // The object id stays in objects_, so after this notification aliveNode finds no node for it.
    notify(object, audio::kDeviceIsAlive);
  } else if (auto port = ports_.find(id); port != ports_.end()) {
    ports_.erase(port);
  } else if (auto client = clients_.find(id); client != clients_.end()) {
    clients_.erase(client);
  } else if (auto metadata = metadata_.find(id); metadata != metadata_.end()) {
    metadata_.erase(metadata);
  } else {
    links_.erase(id);
  }
  // An aggregate whose own filter node was removed by the server is reported lost, as
  // onFilterState does on an error.
  for (auto& [aggregateID, aggregate] : aggregates_) {
    if (aggregate->nodeGlobal == id) onAggregateLost(aggregateID);
  }
  // A removed port or link takes our link with it; forget the request so that a re-created
  // port is linked again.
  for (auto& [aggregateID, aggregate] : aggregates_) {
    for (auto& [key, request] : aggregate->links) {
      if (request->bound == id || key.first == id || key.second == id) request->removed = true;
    }
  }
  changed();
}

void PipeWireAudioHardware::onCoreDone(std::uint32_t id, int seq) {
  if (id != PW_ID_CORE) return;
  if (seq == syncSeq_) syncDone_ = true;
  // Reconnecting takes two core round trips: the first ends once the registry has announced the
  // existing globals, and the second lets replies to the proxies bound while handling them arrive
  // before connectionSettled() runs.
  if (reconnectPhase_ != 0 && seq == reconnectSeq_) {
    if (reconnectPhase_ == 1) {
      reconnectPhase_ = 2;
      reconnectSeq_ = pw_core_sync(core_.get(), PW_ID_CORE, reconnectSeq_);
    } else {
      connectionSettled();
    }
  }
}

void PipeWireAudioHardware::onCoreError(std::uint32_t id, int res) {
  // The connection is gone (the server restarted or crashed): every node is gone with it,
  // which tells each watcher of a device that it died, and a new connection is sought.
  if (id != PW_ID_CORE || res != -EPIPE) return;
  connectionLost(res);
}

// Example: with nextID_ at 7, serial 42 gets 7 and nextID_ becomes 8; a later call for serial 42
// returns 7. Processes draw from the same counter, so node and process objects never share an id.
AudioObjectID PipeWireAudioHardware::objectForNode(std::uint64_t serial) {
  if (auto it = idBySerial_.find(serial); it != idBySerial_.end()) return it->second;
  const AudioObjectID id = nextID_++;
  idBySerial_[serial] = id;
  objects_[id] = {ObjectRef::Kind::node, serial};
  return id;
}

AudioObjectID PipeWireAudioHardware::objectForProcess(std::int32_t pid) {
  if (auto it = idByPID_.find(pid); it != idByPID_.end()) return it->second;
  const AudioObjectID id = nextID_++;
  idByPID_[pid] = id;
  objects_[id] = {ObjectRef::Kind::process, std::uint64_t(pid)};
  return id;
}

// Linear search for the node now carrying the object's serial; process objects, unknown ids and
// removed nodes give null.
Node* PipeWireAudioHardware::aliveNode(AudioObjectID object) {
  const auto ref = objects_.find(object);
  if (ref == objects_.end() || ref->second.kind != ObjectRef::Kind::node) return nullptr;
  for (auto& [global, node] : nodes_) {
    if (node->serial == ref->second.key) return node.get();
  }
  return nullptr;
}

// The first node with that name and an accepted class wins; aggregate nodes and nodes of this
// process are skipped, so a default never points at them.
Node* PipeWireAudioHardware::nodeNamed(std::string_view name,
                                       bool (*acceptsClass)(std::string_view)) {
  for (auto& [global, node] : nodes_) {
    if (text(node->props, PW_KEY_NODE_NAME) == name && acceptsClass(node->mediaClass()) &&
        !isOurs(*node)) {
      return node.get();
    }
  }
  return nullptr;
}

std::vector<const Port*> PipeWireAudioHardware::capturePorts(std::uint32_t node) const {
  // A source is recorded through its outputs that are not monitors. A virtual source made
  // from a null sink (what noise-suppression and echo-cancelling tools create, media class
  // Audio/Source/Virtual) has none: programs feed its inputs and it offers their monitors,
  // which are then its capture ports. A sink's monitors never are.
  std::vector<const Port*> outputs;
  std::vector<const Port*> monitors;
  for (const auto& [global, port] : ports_) {
    if (port.node != node || !port.isOutput) continue;
    (port.isMonitor ? monitors : outputs).push_back(&port);
  }
  const auto owner = nodes_.find(node);
  const bool isSource = owner != nodes_.end() && isSourceClass(owner->second->mediaClass());
  // Monitors are used only when a source has no plain outputs; otherwise, and for any node that is
  // not a source, the plain outputs are returned.
  std::vector<const Port*> result = outputs.empty() && isSource ? monitors : outputs;
  // Sorting by port id gives an order that does not depend on the map's.
  std::sort(result.begin(), result.end(),
            [](const Port* a, const Port* b) { return a->portID < b->portID; });
  return result;
}

// Every input port of the node, monitors not treated apart and left unsorted.
std::vector<const Port*> PipeWireAudioHardware::playbackPorts(std::uint32_t node) const {
  std::vector<const Port*> result;
  for (const auto& [global, port] : ports_) {
    if (port.node == node && !port.isOutput) result.push_back(&port);
  }
  return result;
}

std::optional<std::int32_t> PipeWireAudioHardware::pidOf(const Node& node, bool* decided) const {
  // Streams made through pipewire-pulse belong to the pulse server's client, but carry the
  // real program's pid in their own properties: those come first.
  if (decided) *decided = node.hasInfo;
  if (const auto pid = pidIn(node.props, PW_KEY_APP_PROCESS_ID)) return pid;
  const auto clientID = number(node.props, PW_KEY_CLIENT_ID);
  if (!clientID) return std::nullopt;
  const auto client = clients_.find(std::uint32_t(*clientID));
  if (client == clients_.end()) return std::nullopt;
  // The pid may still come with the client's info, so the answer is marked undecided, letting
  // callers tell a missing pid from one not known yet.
  if (!client->second->hasInfo) {
    if (decided) *decided = false;
    return std::nullopt;
  }
  // The pid the client declares comes before the one the server took from the socket's peer
  // credentials.
  if (const auto pid = pidIn(client->second->props, PW_KEY_APP_PROCESS_ID)) return pid;
  return pidIn(client->second->props, PW_KEY_SEC_PID);
}

// Matching either the aggregate name prefix or this process's pid keeps our own recordings out of
// the device list and out of nodeNamed.
bool PipeWireAudioHardware::isOurs(const Node& node) const {
  if (text(node.props, PW_KEY_NODE_NAME).starts_with(kAggregatePrefix)) return true;
  const auto pid = pidOf(node);
  return pid && *pid == ownPID_;
}

double PipeWireAudioHardware::graphRate() const {
  for (const auto& [global, metadata] : metadata_) {
    if (metadata->name != "settings") continue;
    // A forced rate overrides the configured one; zero or a missing key falls through, e.g.
    // force-rate 0 and rate 48000 give 48000.
    const auto forced = number(metadata->values, "clock.force-rate");
    if (forced && *forced > 0) return double(*forced);
    const auto rate = number(metadata->values, "clock.rate");
    if (rate && *rate > 0) return double(*rate);
  }
  return kDefaultGraphRate;
}

AudioObjectID PipeWireAudioHardware::defaultDevice(const char* key,
                                                   bool (*acceptsClass)(std::string_view)) {
  for (const auto& [global, metadata] : metadata_) {
    if (metadata->name != "default") continue;
    const std::string* value = find(metadata->values, key);
    // Only the first default metadata is read; a missing key, an unparsable value or a name with
    // no matching node all give 0, meaning no default.
    if (!value) return 0;
    const auto name = nameInJson(*value);
    if (!name) return 0;
    const Node* node = nodeNamed(*name, acceptsClass);
    return node ? node->id : 0;
  }
  return 0;
}

// A stream counts only when it is a running capture stream linked from a source node.
bool PipeWireAudioHardware::isCapturingFromSource(const Node& node) const {
  if (node.mediaClass() != "Stream/Input/Audio" || node.state != PW_NODE_STATE_RUNNING) {
    return false;
  }
  // Link-group members, monitor streams and streams capturing a sink are excluded, so only audio
  // taken from a source counts.
  if (find(node.props, PW_KEY_NODE_LINK_GROUP) || isTrue(node.props, PW_KEY_STREAM_MONITOR) ||
      isTrue(node.props, PW_KEY_STREAM_CAPTURE_SINK)) {
    return false;
  }
  for (const auto& [global, link] : links_) {
    if (link.inputNode != node.global) continue;
    const auto source = nodes_.find(link.outputNode);
    if (source != nodes_.end() && isSourceClass(source->second->mediaClass())) return true;
  }
  return false;
}

// Nodes are walked in ascending serial order, so the device list does not depend on global ids.
PipeWireAudioHardware::Derived PipeWireAudioHardware::derive() {
  Derived result;
  std::vector<const Node*> bySerial;
  for (const auto& [global, node] : nodes_) bySerial.push_back(node.get());
  std::sort(bySerial.begin(), bySerial.end(),
            [](const Node* a, const Node* b) { return a->serial < b->serial; });
  std::map<std::int32_t, std::uint32_t> pids;  // pid -> capturing
  for (const Node* node : bySerial) {
    const std::string mediaClass = node->mediaClass();
    if (isDeviceClass(mediaClass) && !isOurs(*node)) result.devices.push_back(node->id);
    if (isAudioStreamClass(mediaClass)) {
      if (const auto pid = pidOf(*node)) {
        // A pid with several streams is capturing if any one is: a playback stream gives 0, a
        // recording stream 1, and the max keeps 1.
        pids[*pid] = std::max<std::uint32_t>(pids[*pid], isCapturingFromSource(*node) ? 1 : 0);
      }
    }
  }
  for (const auto& [pid, capturing] : pids) {
    const AudioObjectID process = objectForProcess(pid);
    result.processes.push_back(process);
    result.capturing[process] = capturing;
  }
  // Processes are sorted by object id, which follows first sighting rather than pid.
  std::sort(result.processes.begin(), result.processes.end());
  result.defaultInput = defaultDevice("default.audio.source", isSourceClass);
  result.defaultOutput = defaultDevice("default.audio.sink", isSinkClass);
  return result;
}

bool PipeWireAudioHardware::isKnownProcess(std::int32_t pid) const {
  // Zero and negative pids are refused, as kill() would take them as process groups or every
  // process.
  if (pid <= 0) return false;
  if (const auto it = idByPID_.find(pid);
      it != idByPID_.end() && derived_.capturing.count(it->second)) {
    return true;
  }
  // Signal 0 only probes existence; EPERM means the process exists but cannot be signalled by us.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Returns the first value for key among the pid's audio streams, checking each stream's own
// properties before its client's.
const std::string* PipeWireAudioHardware::streamText(std::int32_t pid, const char* key) const {
  for (const auto& [global, node] : nodes_) {
    if (!isAudioStreamClass(node->mediaClass()) || pidOf(*node) != pid) continue;
    if (const std::string* value = find(node->props, key)) return value;
    const auto clientID = number(node->props, PW_KEY_CLIENT_ID);
    const auto client = clientID ? clients_.find(std::uint32_t(*clientID)) : clients_.end();
    if (client == clients_.end()) continue;
    if (const std::string* value = find(client->second->props, key)) return value;
  }
  return nullptr;
}

// Application id in order of preference: the stream's app id, the one set by the desktop portal,
// then the process's flatpak id.
std::optional<std::string> PipeWireAudioHardware::bundleID(std::int32_t pid) const {
  if (const std::string* id = streamText(pid, PW_KEY_APP_ID)) return *id;
  if (const std::string* id = streamText(pid, "pipewire.access.portal.app_id")) return *id;
  return processes_.flatpakAppID(pid);
}

}  // namespace pellora::pipewire
