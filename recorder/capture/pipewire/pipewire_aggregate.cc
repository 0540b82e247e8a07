#include <algorithm>
#include <cerrno>
#include <string>

#include "recorder/capture/pipewire/pipewire_audio_hardware.h"
#include "recorder/capture/pipewire/pipewire_hardware.h"
#include "recorder/capture/pipewire/pipewire_listeners.h"

namespace pellora::pipewire {

// ---- Tap and aggregate device -------------------------------------------------------------

AudioStatus PipeWireAudioHardware::createProcessTap(const ProcessTapDescription& description,
                                                    AudioObjectID& tap) {
  if (connection_ != 0) return connection_;
  Tap made;
  made.uuid = description.uuid;
  made.name = description.name;
  for (const AudioObjectID process : description.excludedProcesses) {
    const auto ref = objects_.find(process);
    if (ref == objects_.end() || ref->second.kind != ObjectRef::Kind::process) {
      return audio::kBadObject;
    }
    made.excludedPIDs.push_back(static_cast<std::int32_t>(ref->second.key));
  }
  tap = nextID_++;
  objects_[tap] = {ObjectRef::Kind::tap, 0};
  taps_[tap] = std::move(made);
  return audio::kNoError;
}

AudioStatus PipeWireAudioHardware::destroyProcessTap(AudioObjectID tap) {
  if (taps_.erase(tap) == 0) return audio::kBadObject;
  objects_.erase(tap);
  return audio::kNoError;
}

Aggregate* PipeWireAudioHardware::aggregate(AudioObjectID device) {
  const auto it = aggregates_.find(device);
  return it == aggregates_.end() ? nullptr : it->second.get();
}

AudioStatus PipeWireAudioHardware::createAggregateDevice(
    const AggregateDeviceDescription& description, AudioObjectID& device) {
  if (connection_ != 0) return connection_;
  const std::string micUID = !description.master.empty()      ? description.master
                             : description.subdevices.empty() ? std::string()
                                                              : description.subdevices[0].uid;
  const Node* mic = nodeNamed(micUID, isSourceClass);
  if (mic == nullptr) return audio::kBadObject;
  if (description.taps.size() > 1) return audio::kIllegalOperation;
  const Tap* tap = nullptr;
  for (const auto& [id, candidate] : taps_) {
    if (!description.taps.empty() && candidate.uuid == description.taps[0].uid) tap = &candidate;
  }
  if (!description.taps.empty() && tap == nullptr) return audio::kBadObject;
  const auto micPorts = capturePorts(mic->global);
  if (micPorts.empty()) return audio::kIllegalOperation;

  // The rate sizes nothing here, but it is checked before it is trusted anywhere.
  const double rate = graphRate();
  if (!(rate >= 1 && rate <= kHighestRate)) return audio::kIllegalOperation;

  auto made = std::make_unique<Aggregate>();
  Aggregate& a = *made;
  a.owner = this;
  a.id = nextID_++;
  a.uid = description.uid;
  a.name = description.name;
  a.micNode = mic->global;
  a.micChannels = std::uint32_t(micPorts.size());
  a.hasTap = tap != nullptr;
  if (tap) a.excludedPIDs = tap->excludedPIDs;
  a.rate = std::uint32_t(rate);
  a.mainLoop = loop_.get();
  a.portSamples.resize(a.micChannels + (a.hasTap ? 2 : 0));
  a.micScratch.assign(std::size_t(kMaxFrames) * a.micChannels, 0.0f);
  a.tapScratch.assign(std::size_t(kMaxFrames) * 2, 0.0f);

  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                        PW_KEY_NODE_NAME, a.uid.c_str(), PW_KEY_NODE_DESCRIPTION, a.name.c_str(),
                        PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_LOCK_RATE, "true", nullptr);
  // The rate reported to the recorder is asked for and locked, so the graph does not move
  // away from it while we run; the process callback still checks every cycle.
  pw_properties_setf(props, PW_KEY_NODE_RATE, "1/%u", a.rate);
  a.filter.reset(pw_filter_new(core_.get(), a.name.c_str(), props));  // takes `props`
  if (a.filter == nullptr) return errno ? -errno : -ENOMEM;
  pw_filter_add_listener(a.filter.get(), a.filterListener.get(), &kFilterEvents, &a);
  const auto addPort = [&a](const std::string& name, const char* channel) {
    a.portNames.push_back(name);
    return pw_filter_add_port(
        a.filter.get(), PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(std::uint32_t),
        pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                          name.c_str(), PW_KEY_AUDIO_CHANNEL, channel, nullptr),
        nullptr, 0);
  };
  for (std::uint32_t c = 0; c < a.micChannels; ++c) {
    a.micPorts.push_back(addPort("mic_" + std::to_string(c + 1), micPorts[c]->channel.c_str()));
  }
  if (a.hasTap) {
    a.tapPorts[0] = addPort("tap_FL", "FL");
    a.tapPorts[1] = addPort("tap_FR", "FR");
  }
  aggregates_[a.id] = std::move(made);
  objects_[a.id] = {ObjectRef::Kind::aggregate, 0};

  const auto fail = [this, &a](AudioStatus status) {
    const AudioObjectID id = a.id;
    teardown(a);
    aggregates_.erase(id);
    objects_.erase(id);
    return status;
  };
  const bool portsMade = std::all_of(a.micPorts.begin(), a.micPorts.end(),
                                     [](void* port) { return port != nullptr; }) &&
                         (!a.hasTap || (a.tapPorts[0] && a.tapPorts[1]));
  if (!portsMade) return fail(errno ? -errno : -ENOMEM);
  if (pw_filter_connect(a.filter.get(),
                        pw_filter_flags(PW_FILTER_FLAG_RT_PROCESS | PW_FILTER_FLAG_INACTIVE),
                        nullptr, 0) < 0) {
    return fail(-EIO);
  }

  // Our node and its ports must be in the registry before anything can be linked to them.
  const bool appeared = waitUntil([this, &a] {
    if (a.filterFailed) return true;
    a.nodeGlobal = pw_filter_get_node_id(a.filter.get());
    if (a.nodeGlobal == SPA_ID_INVALID) return false;
    a.portGlobals.clear();
    for (const std::string& name : a.portNames) {
      for (const auto& [global, port] : ports_) {
        if (port.node == a.nodeGlobal && port.name == name) a.portGlobals.push_back(global);
      }
    }
    if (!a.ready()) a.portGlobals.clear();
    return a.ready();
  });
  if (!appeared || a.filterFailed) return fail(connection_ ? connection_ : -ETIMEDOUT);

  maintainLinks(a);
  if (!roundtrip()) return fail(connection_ ? connection_ : -ETIMEDOUT);
  // The microphone must be linked before the device counts as made.
  for (std::uint32_t c = 0; c < a.micChannels; ++c) {
    const std::uint32_t input = a.portGlobals[c];
    const auto linked = std::find_if(a.links.begin(), a.links.end(), [input](const auto& entry) {
      return entry.first.second == input && entry.second->error == 0 && !entry.second->removed;
    });
    if (linked == a.links.end()) {
      int error = -EIO;
      for (const auto& [key, request] : a.links) {
        if (key.second == input && request->error != 0) error = request->error;
      }
      return fail(error);
    }
  }
  device = a.id;
  return audio::kNoError;
}

std::optional<bool> PipeWireAudioHardware::tapVerdict(Aggregate& a, const Node& node) {
  if (const auto known = a.tapVerdicts.find(node.global); known != a.tapVerdicts.end()) {
    return known->second;
  }
  if (node.mediaClass() != "Stream/Output/Audio") return false;
  // Decide only on full properties: a stream whose owner is not known yet could belong to an
  // excluded process.
  bool decided = false;
  const auto pid = pidOf(node, &decided);
  if (!decided) return std::nullopt;
  bool include = !find(node.props, PW_KEY_NODE_LINK_GROUP) &&
                 !text(node.props, PW_KEY_NODE_NAME).starts_with(kAggregatePrefix);
  // Our own playback is left out only through the exclusion list: the system-audio
  // self-test plays from this process and must hear itself.
  if (include && pid) include = !processes_.isWithin(*pid, a.excludedPIDs);
  a.tapVerdicts[node.global] = include;
  return include;
}

void PipeWireAudioHardware::requestLink(Aggregate& a, const Port& output, std::uint32_t inputPort) {
  const auto key = std::make_pair(output.global, inputPort);
  if (a.links.count(key) || a.refusedLinks.count(key)) return;
  const PropertiesPtr props(pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr));
  pw_properties_setf(props.get(), PW_KEY_LINK_OUTPUT_NODE, "%u", output.node);
  pw_properties_setf(props.get(), PW_KEY_LINK_OUTPUT_PORT, "%u", output.global);
  pw_properties_setf(props.get(), PW_KEY_LINK_INPUT_NODE, "%u", a.nodeGlobal);
  pw_properties_setf(props.get(), PW_KEY_LINK_INPUT_PORT, "%u", inputPort);
  ProxyPtr proxy(static_cast<pw_proxy*>(pw_core_create_object(
      core_.get(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0)));
  if (proxy == nullptr) {
    a.refusedLinks.insert(key);
    return;
  }
  auto request = std::make_unique<LinkRequest>();
  request->aggregate = &a;
  request->outputPort = output.global;
  request->inputPort = inputPort;
  request->proxy = std::move(proxy);
  pw_proxy_add_listener(request->proxy.get(), request->listener.get(), &kLinkProxyEvents,
                        request.get());
  a.links[key] = std::move(request);
}

void PipeWireAudioHardware::destroyLink(LinkRequest& request) {
  if (request.proxy == nullptr) return;
  request.listener.reset();
  if (request.bound != SPA_ID_INVALID && !request.removed && registry_ != nullptr &&
      connection_ == 0) {
    pw_registry_destroy(registry(), request.bound);
  }
  request.proxy.reset();
}

void PipeWireAudioHardware::pruneLinks(Aggregate& a) {
  for (auto it = a.links.begin(); it != a.links.end();) {
    LinkRequest& request = *it->second;
    if (request.error != 0) a.refusedLinks.insert(it->first);
    if (request.error != 0 || request.removed) {
      destroyLink(request);
      it = a.links.erase(it);
    } else {
      ++it;
    }
  }
}

void PipeWireAudioHardware::maintainLinks(Aggregate& a) {
  if (!a.ready() || a.filterFailed || connection_ != 0) return;
  // The microphone, channel by channel; re-created ports are linked again.
  if (nodes_.count(a.micNode)) {
    const auto micPorts = capturePorts(a.micNode);
    for (std::size_t c = 0; c < micPorts.size() && c < a.micChannels; ++c) {
      requestLink(a, *micPorts[c], a.portGlobals[c]);
    }
  }
  if (!a.hasTap) return;
  const std::uint32_t tapLeft = a.portGlobals[a.micChannels];
  const std::uint32_t tapRight = a.portGlobals[a.micChannels + 1];
  for (const auto& [global, node] : nodes_) {
    const auto include = tapVerdict(a, *node);
    if (!include || !*include) continue;
    for (const auto& [portGlobal, port] : ports_) {
      if (port.node != global || !port.isOutput || port.isMonitor) continue;
      for (const int side : tapChannelsFor(port.channel)) {
        requestLink(a, port, side == 0 ? tapLeft : tapRight);
      }
    }
  }
}

bool PipeWireAudioHardware::waitForCallbacks(Aggregate& a) {
  // The data loop is flushed already when the filter runs there; this covers a callback on
  // any other thread. A callback is short, so the bound is only against a wedged peer; one
  // still in flight at the bound may use everything it touches for as long as it runs.
  if (waitForNoCallbacks(a.inCallback, kCallbackWaitLimit, WaitClock::steady())) {
    a.callbackMayRun = false;
    return true;
  }
  a.callbackMayRun = true;
  return false;
}

bool PipeWireAudioHardware::callbacksSettled(Aggregate& a) {
  // `running` is false since the stop that gave up, so a callback seen gone now cannot come
  // back to the old state.
  if (a.callbackMayRun && a.inCallback.load() == 0) a.callbackMayRun = false;
  return !a.callbackMayRun;
}

void PipeWireAudioHardware::onAggregateLost(AudioObjectID device) {
  Aggregate* a = aggregate(device);
  if (a == nullptr || a->filterFailed) return;
  a->filterFailed = true;
  notify(device, audio::kDeviceIsAlive);
}

bool PipeWireAudioHardware::teardown(Aggregate& a) {
  if (a.filter != nullptr) {
    if (a.started && connection_ == 0) pw_filter_set_active(a.filter.get(), false);
    a.running.store(false);
    flushDataLoop();
    a.started = false;
    // A callback still running uses the filter's ports and the aggregate: both stay.
    if (!waitForCallbacks(a)) return false;
  }
  for (auto& [key, request] : a.links) destroyLink(*request);
  a.links.clear();
  if (a.filter != nullptr) {
    a.filterListener.reset();
    pw_filter_disconnect(a.filter.get());
    a.filter.reset();
  }
  return true;
}

AudioStatus PipeWireAudioHardware::destroyAggregateDevice(AudioObjectID device) {
  Aggregate* a = aggregate(device);
  if (a == nullptr) return audio::kBadObject;
  if (!teardown(*a)) {
    // Like a writer stuck in the file system: left to the process's end rather than freed
    // under a callback that may still run.
    static_cast<void>(aggregates_.at(device).release());
  }
  aggregates_.erase(device);
  objects_.erase(device);
  // Let the server see the links and the node go before the caller moves on.
  roundtrip();
  return audio::kNoError;
}

AudioStatus PipeWireAudioHardware::createIOProc(AudioObjectID device, AudioInputCallback callback,
                                                IOProcID& proc) {
  Aggregate* a = aggregate(device);
  if (a == nullptr) return audio::kBadObject;
  if (!callback || a->proc != 0) return audio::kIllegalOperation;
  a->callback = std::move(callback);
  a->proc = nextProc_++;
  proc = a->proc;
  return audio::kNoError;
}

AudioStatus PipeWireAudioHardware::destroyIOProc(AudioObjectID device, IOProcID proc) {
  Aggregate* a = aggregate(device);
  if (a == nullptr) return audio::kBadObject;
  if (a->proc == 0 || a->proc != proc) return audio::kIllegalOperation;
  if (a->started) {
    if (const AudioStatus stopped = stopDevice(device, proc); stopped != audio::kNoError) {
      return stopped;
    }
  }
  // The callback may be running still: it stays until a later call sees it gone.
  if (!callbacksSettled(*a)) return -EBUSY;
  a->callback = nullptr;
  a->proc = 0;
  return audio::kNoError;
}

AudioStatus PipeWireAudioHardware::startDevice(AudioObjectID device, IOProcID proc) {
  Aggregate* a = aggregate(device);
  if (a == nullptr) return audio::kBadObject;
  if (a->proc == 0 || a->proc != proc) return audio::kIllegalOperation;
  if (connection_ != 0) return connection_;
  if (a->filterFailed || a->filter == nullptr) return -EIO;
  if (a->started) return audio::kNoError;
  if (!callbacksSettled(*a)) return -EBUSY;
  a->skips.reset();  // published to the process callback by the store below
  a->running.store(true);
  const int result = pw_filter_set_active(a->filter.get(), true);
  if (result < 0) {
    a->running.store(false);
    return result;
  }
  a->started = true;
  return audio::kNoError;
}

AudioStatus PipeWireAudioHardware::stopDevice(AudioObjectID device, IOProcID proc) {
  Aggregate* a = aggregate(device);
  if (a == nullptr) return audio::kBadObject;
  if (a->proc == 0 || a->proc != proc) return audio::kIllegalOperation;
  if (!a->started) return audio::kNoError;
  a->running.store(false);
  if (connection_ == 0 && a->filter != nullptr) pw_filter_set_active(a->filter.get(), false);
  flushDataLoop();
  a->started = false;
  // The callback is guaranteed not to run after a successful return, and only then.
  if (!waitForCallbacks(*a)) return -ETIMEDOUT;
  return audio::kNoError;
}

}  // namespace pellora::pipewire

namespace pellora {

std::unique_ptr<AudioHardware> makePipeWireAudioHardware() {
  return std::make_unique<pipewire::PipeWireAudioHardware>();
}

AudioHardware& systemAudioHardware() {
  static const std::unique_ptr<AudioHardware> hardware = makePipeWireAudioHardware();
  return *hardware;
}

}  // namespace pellora
