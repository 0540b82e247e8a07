/*
 * Implements the audio-hardware interface over PipeWire. A private pw_loop, driven from a GLib
 * source on the default main context, feeds registry events into maps of audio nodes, ports,
 * clients, links and the "default" and "settings" metadata. Each event only marks the model dirty;
 * after every loop iteration afterEvents re-links the aggregate devices and compares a freshly
 * derived snapshot (devices, defaults, processes, capture state) with the last one to queue
 * notifications, which a GLib idle source delivers later. An aggregate is a pw_filter node whose
 * input ports are linked to a microphone and, with a tap, to included playback streams; its
 * process callback interleaves the samples and calls the recorder's callback on the data thread.
 * Everything else runs on the main thread.
 */
#include "recorder/capture/pipewire/pipewire_audio_hardware.h"

#include <glib.h>
#include <pipewire/extensions/metadata.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/utils/json.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "recorder/capture/pipewire/process_tree.h"

namespace pellora {
namespace {

using Props = std::map<std::string, std::string, std::less<>>;
using Clock = std::chrono::steady_clock;

// Node names starting with this prefix count as this program's own: isOurs hides such nodes from
// device lists and name lookups, and tapVerdict never feeds them into a tap.
constexpr std::string_view kAggregatePrefix = "id.brantel.pellora.recorder.";
// PipeWire's default quantum limit; a longer cycle is cut to this many frames.
constexpr std::uint32_t kMaxFrames = 8192;
// Bound on each waitUntil call, so a roundtrip or the wait for the filter's node gives up instead
// of holding the main thread indefinitely.
constexpr auto kWaitLimit = std::chrono::seconds(5);
// Used by graphRate only when no "settings" metadata carries a positive clock.force-rate or
// clock.rate.
constexpr double kDefaultGraphRate = 48000;

// Replaces the map's contents; items with a null key or value are skipped, and a later item with
// the same key overwrites an earlier one.
void assign(Props& props, const spa_dict* dict) {
  props.clear();
  if (dict == nullptr) return;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key != nullptr && item->value != nullptr) props[item->key] = item->value;
  }
}

// The transparent std::less<> comparator lets a string_view key be looked up without building a
// std::string; the pointer stays valid only until the map changes.
const std::string* find(const Props& props, std::string_view key) {
  const auto it = props.find(key);
  return it == props.end() ? nullptr : &it->second;
}

// A missing key and an empty value both give an empty string.
std::string text(const Props& props, std::string_view key) {
  const std::string* value = find(props, key);
  return value ? *value : std::string();
}

// Only the exact values "true" and "1" count; "yes" or "TRUE" read as false.
bool isTrue(const Props& props, std::string_view key) {
  const std::string* value = find(props, key);
  return value && (*value == "true" || *value == "1");
}

// The whole value must be a base-10 integer: errno is cleared first because strtoll only sets it
// on failure, so "12x" fails on the trailing check and a value past the long long range fails on
// ERANGE.
std::optional<std::int64_t> number(const Props& props, std::string_view key) {
  const std::string* value = find(props, key);
  if (!value || value->empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(value->c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return parsed;
}

// Accepts 1 to INT32_MAX only; "0", "-1" or a value beyond 32 bits give nullopt rather than a
// process id.
std::optional<std::int32_t> pidIn(const Props& props, std::string_view key) {
  const auto value = number(props, key);
  if (!value || *value <= 0 || *value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

// The "name" member of a default-device metadata value such as {"name":"speakers"}.
std::optional<std::string> nameInJson(const std::string& json) {
  spa_json outer, object;
  spa_json_init(&outer, json.data(), json.size());
  if (spa_json_enter_object(&outer, &object) <= 0) return std::nullopt;
  char key[64];
  while (spa_json_get_string(&object, key, sizeof key) > 0) {
    if (std::strcmp(key, "name") == 0) {
      char value[1024];
      if (spa_json_get_string(&object, value, sizeof value) <= 0) return std::nullopt;
      return std::string(value);
    }
    const char* skipped;
    if (spa_json_next(&object, &skipped) <= 0) break;
  }
  return std::nullopt;
}

// Audio/Duplex is accepted here and by isSinkClass, so a duplex node serves both as an input and
// as an output device.
bool isSourceClass(std::string_view mediaClass) {
  return mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual" ||
         mediaClass == "Audio/Duplex";
}
bool isSinkClass(std::string_view mediaClass) {
  return mediaClass == "Audio/Sink" || mediaClass == "Audio/Duplex";
}
bool isDeviceClass(std::string_view mediaClass) {
  return isSourceClass(mediaClass) || isSinkClass(mediaClass);
}
// Application streams in both directions; derive uses them to learn which processes use audio, and
// tapVerdict admits only the playback kind.
bool isAudioStreamClass(std::string_view mediaClass) {
  return mediaClass == "Stream/Output/Audio" || mediaClass == "Stream/Input/Audio";
}

// Which tap channels (0 = left, 1 = right) a playback port feeds; MONO, centre and
// everything without a side feed both.
std::vector<int> tapChannelsFor(std::string_view channel) {
  // A port whose channel is in neither table, such as "MONO", "FC", "LFE" or an empty name, feeds
  // both sides: "SL" gives {0}, "RRC" gives {1}, "FC" gives {0, 1}.
  static constexpr std::string_view left[] = {"FL",  "SL",  "RL",  "FLC", "TFL", "TRL",
                                              "TSL", "FLW", "FLH", "RLC", "BLC", "LLFE"};
  static constexpr std::string_view right[] = {"FR",  "SR",  "RR",  "FRC", "TFR", "TRR",
                                               "TSR", "FRW", "FRH", "RRC", "BRC", "RLFE"};
  if (std::find(std::begin(left), std::end(left), channel) != std::end(left)) return {0};
  if (std::find(std::begin(right), std::end(right), channel) != std::end(right)) return {1};
  return {0, 1};
}

// Copies the raw object representation; used for the fixed-size values (uint32_t, double,
// AudioObjectID) that propertyData hands out.
template <class T>
std::vector<std::byte> bytesOf(const T& value) {
  std::vector<std::byte> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// The string's bytes without a terminating NUL; an empty string gives zero bytes.
std::vector<std::byte> bytesOf(const std::string& text) {
  std::vector<std::byte> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

// IDs are packed back to back; for an empty list memcpy is skipped because data() may be null.
std::vector<std::byte> bytesOf(const std::vector<AudioObjectID>& ids) {
  std::vector<std::byte> bytes(ids.size() * sizeof(AudioObjectID));
  if (!ids.empty()) std::memcpy(bytes.data(), ids.data(), bytes.size());
  return bytes;
}

// Host time in this layer is CLOCK_MONOTONIC in nanoseconds, which is why hostTimeToNanoseconds
// returns its argument; 2 s and 5 ns read as 2000000005.
std::uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

// Declared as the first member of PipeWireAudioHardware, so pw_init runs before any other member
// is built and before the constructor body touches PipeWire.
struct PipeWireLibrary {
  PipeWireLibrary() { pw_init(nullptr, nullptr); }
};

class PipeWireAudioHardware;

// A node of audio media class, bound so that its full properties and state are known.
struct Node {
  PipeWireAudioHardware* owner = nullptr;
  std::uint32_t global = 0;
  // The registry's object serial when present, else the global id; objectForNode maps it to an
  // AudioObjectID that idBySerial_ keeps for the program's life.
  std::uint64_t serial = 0;
  AudioObjectID id = 0;
  Props props;  // the registry's subset until the first info, then the node's own
  bool hasInfo = false;
  // Refreshed on every info event; isCapturingFromSource counts only streams in
  // PW_NODE_STATE_RUNNING.
  pw_node_state state = PW_NODE_STATE_CREATING;
  // Bound in onGlobal; destroyed by onGlobalRemove, onCoreError or the destructor, whichever comes
  // first.
  pw_proxy* proxy = nullptr;
  spa_hook listener{};

  std::string mediaClass() const { return text(props, PW_KEY_MEDIA_CLASS); }
};

// Built once from the registry's properties and never updated; a port without node.id gets
// SPA_ID_INVALID and so matches no node, and portID orders capturePorts.
struct Port {
  std::uint32_t global = 0;
  std::uint32_t node = 0;
  std::uint32_t portID = 0;
  bool isOutput = false;
  bool isMonitor = false;
  std::string channel;
  std::string name;
};

// pidOf reads the client's process id from these properties once hasInfo is set by the first info
// event.
struct Client {
  PipeWireAudioHardware* owner = nullptr;
  std::uint32_t global = 0;
  Props props;
  bool hasInfo = false;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

// Only the node ends are kept, for isCapturingFromSource; a missing node id reads as 0.
struct Link {
  std::uint32_t global = 0;
  std::uint32_t outputNode = 0;
  std::uint32_t inputNode = 0;
};

struct Metadata {
  PipeWireAudioHardware* owner = nullptr;
  std::string name;
  // onMetadataProperty keeps only entries whose subject is PW_ID_CORE.
  Props values;  // subject 0 only
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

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

  // Created by pw_filter_new in createAggregateDevice; teardown disconnects and destroys it and
  // sets it to null.
  pw_filter* filter = nullptr;
  spa_hook filterListener{};
  // Set by onFilterState on error or unconnected; it stops linking and start, and the device then
  // reads as not alive.
  bool filterFailed = false;
  // Opaque port handles from pw_filter_add_port, in the same order as portNames; onFilterProcess
  // reads channel c from micPorts[c].
  std::vector<void*> micPorts;
  void* tapPorts[2] = {nullptr, nullptr};
  std::vector<std::string> portNames;  // mic ports, then tap ports, as named in the graph
  // Registry globals of our ports in portNames order, filled by the wait in createAggregateDevice;
  // microphone channel c is portGlobals[c] and the tap pair follows at micChannels and micChannels
  // + 1.
  std::vector<std::uint32_t> portGlobals;
  std::uint32_t nodeGlobal = SPA_ID_INVALID;

  // Keyed by (output port global, our input port global), so one pair is never requested twice
  // while its request lives.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<LinkRequest>> links;
  // Pairs whose creation failed or reported an error: requestLink never asks for them again for
  // this aggregate.
  std::set<std::pair<std::uint32_t, std::uint32_t>> refusedLinks;
  // Cached so each stream is judged once; onGlobalRemove drops the entry when the node goes, so a
  // reused global is judged afresh.
  std::map<std::uint32_t, bool> tapVerdicts;  // node global -> included

  IOProcID proc = 0;
  bool started = false;
  AudioInputCallback callback;
  std::atomic<bool> running{false};
  std::vector<float> micScratch;
  std::vector<float> tapScratch;
  // Rebuilt every cycle before the callback; they point into the scratch buffers and carry that
  // cycle's byte sizes.
  AudioBuffer rtBuffers[2];

  // True once every named port has been found in the registry; createAggregateDevice makes at
  // least one microphone port, so portNames is never empty here.
  bool ready() const { return portGlobals.size() == portNames.size(); }
};

class PipeWireAudioHardware final : public AudioHardware {
 public:
  PipeWireAudioHardware();
  ~PipeWireAudioHardware() override;

  AudioStatus propertyDataSize(AudioObjectID object, const PropertyAddress& address,
                               std::span<const std::byte> qualifier, std::uint32_t& size) override;
  AudioStatus propertyData(AudioObjectID object, const PropertyAddress& address,
                           std::span<const std::byte> qualifier, std::uint32_t& size,
                           void* data) override;
  AudioStatus addPropertyListener(AudioObjectID object, const PropertyAddress& address,
                                  PropertyListener listener, ListenerID& id) override;
  AudioStatus removePropertyListener(AudioObjectID object, const PropertyAddress& address,
                                     ListenerID id) override;
  AudioStatus createProcessTap(const ProcessTapDescription& description,
                               AudioObjectID& tap) override;
  AudioStatus destroyProcessTap(AudioObjectID tap) override;
  AudioStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                    AudioObjectID& device) override;
  AudioStatus destroyAggregateDevice(AudioObjectID device) override;
  AudioStatus createIOProc(AudioObjectID device, AudioInputCallback callback,
                           IOProcID& proc) override;
  AudioStatus destroyIOProc(AudioObjectID device, IOProcID proc) override;
  AudioStatus startDevice(AudioObjectID device, IOProcID proc) override;
  AudioStatus stopDevice(AudioObjectID device, IOProcID proc) override;
  // currentHostTime already counts nanoseconds, so no conversion is needed.
  std::uint64_t hostTimeToNanoseconds(std::uint64_t hostTime) const override { return hostTime; }
  std::uint64_t currentHostTime() const override { return monotonicNanoseconds(); }

  // PipeWire callbacks (main thread).
  void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
  void onGlobalRemove(std::uint32_t id);
  void onCoreDone(std::uint32_t id, int seq);
  void onCoreError(std::uint32_t id, int res);
  // Only marks the model; the work happens in afterEvents once the current loop iteration has
  // delivered all its events.
  void changed() { dirty_ = true; }
  void iterate();

 private:
  // Node objects are keyed by serial and process objects by pid; tap and aggregate objects use 0
  // and are found through taps_ and aggregates_ by id.
  struct ObjectRef {
    enum class Kind { node, process, tap, aggregate } kind;
    std::uint64_t key = 0;  // node serial or pid
  };
  // The block is shared so that delivery can keep it alive while it runs even if the listener
  // removes itself.
  struct Listener {
    AudioObjectID object;
    PropertyAddress address;
    std::shared_ptr<PropertyListener> block;
  };
  // The state compared before and after each batch of events to decide which notifications to
  // queue; `capturing` maps each process object to 0 or 1.
  struct Derived {
    std::vector<AudioObjectID> devices;
    AudioObjectID defaultInput = 0;
    AudioObjectID defaultOutput = 0;
    std::vector<AudioObjectID> processes;
    std::map<AudioObjectID, std::uint32_t> capturing;
    bool operator==(const Derived&) const = default;
  };

  AudioStatus read(AudioObjectID object, const PropertyAddress& address,
                   std::span<const std::byte> qualifier, std::vector<std::byte>& out);
  AudioStatus readSystem(const PropertyAddress& address, std::span<const std::byte> qualifier,
                         std::vector<std::byte>& out);
  AudioStatus readNode(const Node& node, const PropertyAddress& address,
                       std::vector<std::byte>& out);
  AudioStatus readProcess(std::int32_t pid, const PropertyAddress& address,
                          std::vector<std::byte>& out);
  AudioStatus readAggregate(const Aggregate& aggregate, const PropertyAddress& address,
                            std::vector<std::byte>& out);

  AudioObjectID objectForNode(std::uint64_t serial);
  AudioObjectID objectForProcess(std::int32_t pid);
  Node* aliveNode(AudioObjectID object);
  Node* nodeNamed(std::string_view name, bool (*acceptsClass)(std::string_view));
  std::vector<const Port*> capturePorts(std::uint32_t node) const;
  std::vector<const Port*> playbackPorts(std::uint32_t node) const;
  std::optional<std::int32_t> pidOf(const Node& node, bool* decided = nullptr) const;
  bool isOurs(const Node& node) const;
  double graphRate() const;
  AudioObjectID defaultDevice(const char* key, bool (*acceptsClass)(std::string_view));
  Derived derive();
  bool isCapturingFromSource(const Node& node) const;
  // The first value of `key` on one of the process's audio stream nodes, or on its client.
  const std::string* streamText(std::int32_t pid, const char* key) const;
  std::optional<std::string> bundleID(std::int32_t pid) const;
  // Owns audio streams now, or is a living process.
  bool isKnownProcess(std::int32_t pid) const;

  void afterEvents();
  void notify(AudioObjectID object, FourCharCode selector);
  static gboolean deliverNotifications(gpointer self);
  bool waitUntil(const std::function<bool()>& done);
  bool roundtrip();
  void flushDataLoop();

  Aggregate* aggregate(AudioObjectID device);
  std::optional<bool> tapVerdict(Aggregate& aggregate, const Node& node);
  void maintainLinks(Aggregate& aggregate);
  void requestLink(Aggregate& aggregate, const Port& output, std::uint32_t inputPort);
  void pruneLinks(Aggregate& aggregate);
  void destroyLink(LinkRequest& request);
  void teardown(Aggregate& aggregate);

  PipeWireLibrary library_;
  pipewire::ProcessTree processes_;
  const std::int32_t ownPID_ = static_cast<std::int32_t>(getpid());

  pw_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook coreListener_{};
  spa_hook registryListener_{};
  GSource* source_ = nullptr;
  // Once nonzero it stays so: every waitUntil, roundtrip, create and start fails with it from then
  // on.
  AudioStatus connection_ = 0;  // 0, or why PipeWire is out of reach
  // Sequence of the latest pw_core_sync, -1 before the first; onCoreDone sets syncDone_ only for
  // this value, so an older reply never ends a newer wait.
  int syncSeq_ = -1;
  bool syncDone_ = false;
  bool dirty_ = false;

  std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;  // by global id
  std::map<std::uint32_t, Port> ports_;
  std::map<std::uint32_t, std::unique_ptr<Client>> clients_;
  std::map<std::uint32_t, Link> links_;
  std::map<std::uint32_t, std::unique_ptr<Metadata>> metadata_;

  // One counter for node, process, tap and aggregate objects; IDs start at 2 and none is handed
  // out twice.
  AudioObjectID nextID_ = 2;
  std::map<AudioObjectID, ObjectRef> objects_;
  // Never erased, so a node that comes back with the same serial, or a process seen again, keeps
  // its AudioObjectID.
  std::map<std::uint64_t, AudioObjectID> idBySerial_;
  std::map<std::int32_t, AudioObjectID> idByPID_;
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, std::unique_ptr<Aggregate>> aggregates_;
  IOProcID nextProc_ = 1;

  ListenerID nextListener_ = 1;
  std::map<ListenerID, Listener> listeners_;
  // A change waiting for delivery, for the listeners that existed when it happened.
  struct Pending {
    AudioObjectID object;
    FourCharCode selector;
    ListenerID listenersBefore;
  };
  std::vector<Pending> pending_;
  guint deliverySource_ = 0;
  Derived derived_;
};

// ---- PipeWire event tables ----------------------------------------------------------------

void onNodeInfo(void* data, const pw_node_info* info) {
  // Properties are replaced only when the change mask carries them, and that first replacement
  // sets hasInfo, which lets pidOf and tapVerdict decide; the state is taken from every info
  // event.
  auto* node = static_cast<Node*>(data);
  if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
    assign(node->props, info->props);
    node->hasInfo = true;
  }
  node->state = info->state;
  node->owner->changed();
}

const pw_node_events kNodeEvents = {
    .version = PW_VERSION_NODE_EVENTS,
    .info = onNodeInfo,
    .param = nullptr,
};

void onClientInfo(void* data, const pw_client_info* info) {
  auto* client = static_cast<Client*>(data);
  if (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) {
    assign(client->props, info->props);
    client->hasInfo = true;
  }
  client->owner->changed();
}

const pw_client_events kClientEvents = {
    .version = PW_VERSION_CLIENT_EVENTS,
    .info = onClientInfo,
    .permissions = nullptr,
};

// A null key clears every value and a null value deletes one key; entries for subjects other than
// the core are ignored.
int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char* /*type*/,
                       const char* value) {
  auto* metadata = static_cast<Metadata*>(data);
  if (subject != PW_ID_CORE) return 0;
  if (key == nullptr) {
    metadata->values.clear();
  } else if (value == nullptr) {
    metadata->values.erase(std::string(key));
  } else {
    metadata->values[key] = value;
  }
  metadata->owner->changed();
  return 0;
}

const pw_metadata_events kMetadataEvents = {
    .version = PW_VERSION_METADATA_EVENTS,
    .property = onMetadataProperty,
};

void onRegistryGlobal(void* data, std::uint32_t id, std::uint32_t /*permissions*/, const char* type,
                      std::uint32_t /*version*/, const spa_dict* props) {
  static_cast<PipeWireAudioHardware*>(data)->onGlobal(id, type, props);
}

void onRegistryGlobalRemove(void* data, std::uint32_t id) {
  static_cast<PipeWireAudioHardware*>(data)->onGlobalRemove(id);
}

const pw_registry_events kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS,
    .global = onRegistryGlobal,
    .global_remove = onRegistryGlobalRemove,
};

// Forwards only the id and sequence; the instance matches them against its latest sync.
void onCoreDone(void* data, std::uint32_t id, int seq) {
  static_cast<PipeWireAudioHardware*>(data)->onCoreDone(id, seq);
}

void onCoreError(void* data, std::uint32_t id, int /*seq*/, int res, const char* /*message*/) {
  static_cast<PipeWireAudioHardware*>(data)->onCoreError(id, res);
}

const pw_core_events kCoreEvents = {
    .version = PW_VERSION_CORE_EVENTS,
    .info = nullptr,
    .done = onCoreDone,
    .ping = nullptr,
    .error = onCoreError,
    .remove_id = nullptr,
    .bound_id = nullptr,
    .add_mem = nullptr,
    .remove_mem = nullptr,
#if PW_VERSION_CORE_EVENTS >= 1
    .bound_props = nullptr,
#endif
};

// Recorded so destroyLink can ask the registry to destroy the server-side link by its global.
void onLinkBound(void* data, std::uint32_t global) {
  static_cast<LinkRequest*>(data)->bound = global;
}

// Marks the request only; pruneLinks drops it on the next afterEvents and maintainLinks may then
// ask for the link again.
void onLinkRemoved(void* data) {
  auto* request = static_cast<LinkRequest*>(data);
  request->removed = true;
  request->aggregate->owner->changed();
}

// A nonzero `error` is what marks the failure, so a result that is not negative is stored as -EIO
// instead.
void onLinkError(void* data, int /*seq*/, int res, const char* /*message*/) {
  auto* request = static_cast<LinkRequest*>(data);
  request->error = res < 0 ? res : -EIO;
  request->aggregate->owner->changed();
}

const pw_proxy_events kLinkProxyEvents = {
    .version = PW_VERSION_PROXY_EVENTS,
    .destroy = nullptr,
    .bound = onLinkBound,
    .removed = onLinkRemoved,
    .done = nullptr,
    .error = onLinkError,
#if PW_VERSION_PROXY_EVENTS >= 1
    .bound_props = nullptr,
#endif
};

// Error and unconnected are final for this aggregate: filterFailed is never cleared, and
// onAggregateLost-style reporting is left to readers of kDeviceIsAlive.
void onFilterState(void* data, pw_filter_state /*old*/, pw_filter_state state,
                   const char* /*error*/) {
  auto* aggregate = static_cast<Aggregate*>(data);
  if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED) {
    aggregate->filterFailed = true;
  }
  aggregate->owner->changed();
}

// Data thread: no allocation, no locks, no logging. Interleaves the filter's mono DSP ports
// into the scratch streams (microphone, then tap) and hands them to the callback.
void onFilterProcess(void* data, spa_io_position* position) {
  auto* aggregate = static_cast<Aggregate*>(data);
  if (position == nullptr) return;
  // A cycle longer than kMaxFrames is cut so the writes stay inside the scratch buffers: a
  // duration of 16384 processes 8192 frames.
  const std::uint32_t frames =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(position->clock.duration, kMaxFrames));
  const std::uint32_t micChannels = aggregate->micChannels;
  for (std::uint32_t c = 0; c < micChannels; ++c) {
    const auto* in =
        static_cast<const float*>(pw_filter_get_dsp_buffer(aggregate->micPorts[c], frames));
    float* out = aggregate->micScratch.data() + c;
    for (std::uint32_t f = 0; f < frames; ++f) out[f * micChannels] = in ? in[f] : 0.0f;
  }
  if (aggregate->hasTap) {
    for (std::uint32_t c = 0; c < 2; ++c) {
      const auto* in =
          static_cast<const float*>(pw_filter_get_dsp_buffer(aggregate->tapPorts[c], frames));
      float* out = aggregate->tapScratch.data() + c;
      for (std::uint32_t f = 0; f < frames; ++f) out[f * 2] = in ? in[f] : 0.0f;
    }
  }
  // Pairs with the release store in startDevice: a cycle that sees true also sees the callback set
  // before it.
  if (!aggregate->running.load(std::memory_order_acquire)) return;
  // Byte size is frames × channels × 4: 1024 frames of 2 channels give 8192 bytes.
  aggregate->rtBuffers[0] = {micChannels, frames * micChannels * std::uint32_t(sizeof(float)),
                             aggregate->micScratch.data()};
  aggregate->rtBuffers[1] = {2, frames * 2 * std::uint32_t(sizeof(float)),
                             aggregate->tapScratch.data()};
  // Without a tap only the first buffer is listed; rtBuffers[1] is filled but not passed on.
  const AudioBufferList list{aggregate->hasTap ? 2u : 1u, aggregate->rtBuffers};
  // The timestamp is flagged valid only when the clock reports a nonzero nanosecond time.
  const AudioTimeStamp time{position->clock.nsec, position->clock.nsec != 0};
  aggregate->callback(list, time);
}

const pw_filter_events kFilterEvents = {
    .version = PW_VERSION_FILTER_EVENTS,
    .destroy = nullptr,
    .state_changed = onFilterState,
    .io_changed = nullptr,
    .param_changed = nullptr,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = onFilterProcess,
    .drained = nullptr,
#if PW_VERSION_FILTER_EVENTS >= 1
    .command = nullptr,
#endif
};

// The GLib source that runs PipeWire's main loop: readable fd -> one non-blocking iteration.
struct LoopSource {
  // `base` must come first: GLib hands back the GSource pointer, which is cast to LoopSource, and
  // g_source_new allocated sizeof(LoopSource) for it.
  GSource base;
  PipeWireAudioHardware* owner;
};

// Called when PipeWire's loop fd becomes readable; returning G_SOURCE_CONTINUE keeps the source
// attached for the next event.
gboolean dispatchLoop(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<LoopSource*>(source)->owner->iterate();
  return G_SOURCE_CONTINUE;
}

// With no prepare or check, the source is dispatched only when the fd added in the constructor is
// readable.
GSourceFuncs kLoopSourceFuncs = {
    .prepare = nullptr,
    .check = nullptr,
    .dispatch = dispatchLoop,
    .finalize = nullptr,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

// ---- Construction ---------------------------------------------------------------------

PipeWireAudioHardware::PipeWireAudioHardware() {
  // Each failure below records why in connection_ and returns with the later members still null;
  // the destructor and every method check for that.
  loop_ = pw_loop_new(nullptr);
  if (loop_ == nullptr) {
    connection_ = errno ? -errno : -ENOMEM;
    return;
  }
  // This thread enters the loop once here and leaves it in the destructor; all main-loop iteration
  // happens on it.
  pw_loop_enter(loop_);
  context_ = pw_context_new(loop_, nullptr, 0);
  if (context_ == nullptr) {
    connection_ = errno ? -errno : -ENOMEM;
    return;
  }
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) {
    connection_ = errno ? -errno : -ECONNREFUSED;
    return;
  }
  pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents, this);

  // The LoopSource's owner field is set right after allocation, before the source is attached and
  // can dispatch.
  source_ = g_source_new(&kLoopSourceFuncs, sizeof(LoopSource));
  reinterpret_cast<LoopSource*>(source_)->owner = this;
  g_source_add_unix_fd(source_, pw_loop_get_fd(loop_), G_IO_IN);
  g_source_attach(source_, nullptr);

  // The globals, then the info of everything bound while they arrived.
  if (roundtrip()) roundtrip();
  // The first snapshot, so that the first afterEvents notifies only about real changes and not
  // about the initial graph.
  derived_ = derive();
}

// Aggregates go first, while the core can still destroy their filters and links; then the GLib
// sources, so no dispatch or delivery reaches a half-destroyed object; then the proxies, registry,
// core, context and loop in reverse order of creation.
PipeWireAudioHardware::~PipeWireAudioHardware() {
  while (!aggregates_.empty()) {
    teardown(*aggregates_.begin()->second);
    aggregates_.erase(aggregates_.begin());
  }
  if (deliverySource_ != 0) g_source_remove(deliverySource_);
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  for (auto& [id, node] : nodes_) {
    if (node->proxy) pw_proxy_destroy(node->proxy);
  }
  for (auto& [id, client] : clients_) {
    if (client->proxy) pw_proxy_destroy(client->proxy);
  }
  for (auto& [id, metadata] : metadata_) {
    if (metadata->proxy) pw_proxy_destroy(metadata->proxy);
  }
  if (registry_ != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  if (core_ != nullptr) pw_core_disconnect(core_);
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) {
    pw_loop_leave(loop_);
    pw_loop_destroy(loop_);
  }
}

// ---- Graph model --------------------------------------------------------------------------

void PipeWireAudioHardware::onGlobal(std::uint32_t id, const char* type, const spa_dict* dict) {
  // Nodes outside the device and stream classes, metadata other than "default" and "settings", and
  // every other interface type return early without marking the model changed.
  Props props;
  assign(props, dict);
  const std::string_view kind(type);
  if (kind == PW_TYPE_INTERFACE_Node) {
    const std::string mediaClass = text(props, PW_KEY_MEDIA_CLASS);
    if (!isDeviceClass(mediaClass) && !isAudioStreamClass(mediaClass)) return;
    auto node = std::make_unique<Node>();
    node->owner = this;
    node->global = id;
    // A node without a parseable object.serial falls back to its global id.
    node->serial = std::uint64_t(number(props, PW_KEY_OBJECT_SERIAL).value_or(id));
    node->id = objectForNode(node->serial);
    node->props = std::move(props);
    node->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (node->proxy) {
      pw_node_add_listener(reinterpret_cast<pw_node*>(node->proxy), &node->listener, &kNodeEvents,
                           node.get());
    }
    nodes_[id] = std::move(node);
  } else if (kind == PW_TYPE_INTERFACE_Port) {
    Port port;
    port.global = id;
    // Ports are taken from the registry's properties alone and are not bound.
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
    client->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
    if (client->proxy) {
      pw_client_add_listener(reinterpret_cast<pw_client*>(client->proxy), &client->listener,
                             &kClientEvents, client.get());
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
    if (name != "default" && name != "settings") return;
    auto metadata = std::make_unique<Metadata>();
    metadata->owner = this;
    metadata->name = name;
    metadata->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (metadata->proxy) {
      pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(metadata->proxy), &metadata->listener,
                               &kMetadataEvents, metadata.get());
    }
    metadata_[id] = std::move(metadata);
  } else {
    return;
  }
  changed();
}

// A removed node tells watchers of its device through kDeviceIsAlive; its AudioObjectID stays in
// objects_, where aliveNode then finds no node. An id found in no map is erased from links_, which
// is a no-op when it is not a link either.
void PipeWireAudioHardware::onGlobalRemove(std::uint32_t id) {
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    const AudioObjectID object = it->second->id;
    if (it->second->proxy) pw_proxy_destroy(it->second->proxy);
    nodes_.erase(it);
    for (auto& [aggregateID, aggregate] : aggregates_) aggregate->tapVerdicts.erase(id);
    notify(object, audio::kDeviceIsAlive);
  } else if (auto port = ports_.find(id); port != ports_.end()) {
    ports_.erase(port);
  } else if (auto client = clients_.find(id); client != clients_.end()) {
    if (client->second->proxy) pw_proxy_destroy(client->second->proxy);
    clients_.erase(client);
  } else if (auto metadata = metadata_.find(id); metadata != metadata_.end()) {
    if (metadata->second->proxy) pw_proxy_destroy(metadata->second->proxy);
    metadata_.erase(metadata);
  } else {
    links_.erase(id);
  }
  // A removed port or link takes our link with it; forget the request so that a re-created
  // port is linked again.
  for (auto& [aggregateID, aggregate] : aggregates_) {
    for (auto& [key, request] : aggregate->links) {
      // key.first is the other node's output port and key.second our input port, so losing either
      // port or the link itself marks the request.
      if (request->bound == id || key.first == id || key.second == id) request->removed = true;
    }
  }
  changed();
}

// Only the reply to the latest sync completes a roundtrip.
void PipeWireAudioHardware::onCoreDone(std::uint32_t id, int seq) {
  if (id == PW_ID_CORE && seq == syncSeq_) syncDone_ = true;
}

// Only a broken pipe on the core counts as the connection gone; other errors are ignored here.
// Aggregates stay registered, but with connection_ set they can no longer be started or relinked.
void PipeWireAudioHardware::onCoreError(std::uint32_t id, int res) {
  if (id != PW_ID_CORE || res != -EPIPE) return;
  // The connection is gone: every node is gone with it, which tells each watcher of a
  // device that it died.
  connection_ = -EPIPE;
  for (auto& [global, node] : nodes_) {
    notify(node->id, audio::kDeviceIsAlive);
    if (node->proxy) pw_proxy_destroy(node->proxy);
  }
  nodes_.clear();
  ports_.clear();
  links_.clear();
  for (auto& [global, client] : clients_) {
    if (client->proxy) pw_proxy_destroy(client->proxy);
  }
  clients_.clear();
  for (auto& [global, metadata] : metadata_) {
    if (metadata->proxy) pw_proxy_destroy(metadata->proxy);
  }
  metadata_.clear();
  changed();
}

// A timeout of 0 makes this one non-blocking pass over what is ready, so the GLib dispatch never
// stalls.
void PipeWireAudioHardware::iterate() {
  if (loop_ == nullptr) return;
  pw_loop_iterate(loop_, 0);
  afterEvents();
}

// Requests that failed or were removed are pruned before maintainLinks, so removed links are asked
// for again while refused ones stay refused. Capture changes are notified only for processes
// present in the new snapshot; a process that vanishes is covered by the change to the process
// list.
void PipeWireAudioHardware::afterEvents() {
  if (!dirty_) return;
  dirty_ = false;
  for (auto& [id, aggregate] : aggregates_) {
    pruneLinks(*aggregate);
    maintainLinks(*aggregate);
  }
  Derived now = derive();
  if (now.devices != derived_.devices) notify(audio::kSystemObject, audio::kDevices);
  if (now.defaultInput != derived_.defaultInput) {
    notify(audio::kSystemObject, audio::kDefaultInputDevice);
  }
  if (now.defaultOutput != derived_.defaultOutput) {
    notify(audio::kSystemObject, audio::kDefaultOutputDevice);
  }
  if (now.processes != derived_.processes) notify(audio::kSystemObject, audio::kProcessObjects);
  for (const auto& [process, value] : now.capturing) {
    const auto before = derived_.capturing.find(process);
    if (before == derived_.capturing.end() || before->second != value) {
      notify(process, audio::kProcessIsRunningInput);
    }
  }
  derived_ = std::move(now);
}

// `done` is checked before each iteration, so a condition already true returns at once. The
// remaining time is truncated to milliseconds: with 4.9996 s left the loop blocks up to 4999 ms,
// and with under 1 ms left it reports a timeout.
bool PipeWireAudioHardware::waitUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kWaitLimit;
  while (!done()) {
    if (connection_ != 0 || loop_ == nullptr) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pw_loop_iterate(loop_, int(left.count()));
    afterEvents();
  }
  return true;
}

// The sync is answered after every earlier request on the connection, so a true result means the
// server's replies to them, and the events they caused, have been processed.
bool PipeWireAudioHardware::roundtrip() {
  if (core_ == nullptr || connection_ != 0) return false;
  syncDone_ = false;
  syncSeq_ = pw_core_sync(core_, PW_ID_CORE, syncSeq_ < 0 ? 0 : syncSeq_);
  return waitUntil([this] { return syncDone_; });
}

// Without a context or data loop it returns at once without waiting.
void PipeWireAudioHardware::flushDataLoop() {
  // A blocking no-op on the data loop returns only between two cycles: after it, no process
  // callback that could still see the old state is running.
  if (context_ == nullptr) return;
  pw_data_loop* dataLoop = pw_context_get_data_loop(context_);
  if (dataLoop == nullptr) return;
  pw_loop_invoke(
      pw_data_loop_get_loop(dataLoop),
      [](spa_loop*, bool, std::uint32_t, const void*, size_t, void*) { return 0; }, 0, nullptr, 0,
      true, nullptr);
}

// Looks the serial up first, so repeated globals for one serial share an id; a new serial
// allocates one and records it in objects_.
AudioObjectID PipeWireAudioHardware::objectForNode(std::uint64_t serial) {
  if (auto it = idBySerial_.find(serial); it != idBySerial_.end()) return it->second;
  const AudioObjectID id = nextID_++;
  idBySerial_[serial] = id;
  objects_[id] = {ObjectRef::Kind::node, serial};
  return id;
}

// Same scheme for processes: a pid gets one id for the program's life, whether or not the process
// still runs.
AudioObjectID PipeWireAudioHardware::objectForProcess(std::int32_t pid) {
  if (auto it = idByPID_.find(pid); it != idByPID_.end()) return it->second;
  const AudioObjectID id = nextID_++;
  idByPID_[pid] = id;
  objects_[id] = {ObjectRef::Kind::process, std::uint64_t(pid)};
  return id;
}

// Linear scan by serial; an object whose node has gone gives null while its id remains valid for
// kDeviceIsAlive.
Node* PipeWireAudioHardware::aliveNode(AudioObjectID object) {
  const auto ref = objects_.find(object);
  if (ref == objects_.end() || ref->second.kind != ObjectRef::Kind::node) return nullptr;
  for (auto& [global, node] : nodes_) {
    if (node->serial == ref->second.key) return node.get();
  }
  return nullptr;
}

// The first match in global-id order wins; nodes of this program are never returned, so an
// aggregate cannot be picked as a microphone or default device.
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

// Sorted by port id, so microphone channel c is linked to our port mic_(c + 1) in a stable order.
std::vector<const Port*> PipeWireAudioHardware::capturePorts(std::uint32_t node) const {
  std::vector<const Port*> result;
  for (const auto& [global, port] : ports_) {
    if (port.node == node && port.isOutput && !port.isMonitor) result.push_back(&port);
  }
  std::sort(result.begin(), result.end(),
            [](const Port* a, const Port* b) { return a->portID < b->portID; });
  return result;
}

// Unsorted input ports of the node; only their count is used, as a sink's channel count.
std::vector<const Port*> PipeWireAudioHardware::playbackPorts(std::uint32_t node) const {
  std::vector<const Port*> result;
  for (const auto& [global, port] : ports_) {
    if (port.node == node && !port.isOutput) result.push_back(&port);
  }
  return result;
}

// `decided` is true only when the node has its full properties and, if the client had to be asked,
// the client has them too. A node with no client id or an unknown client gives nullopt with
// `decided` left at the node's hasInfo; a client's application.process.id wins over its sec.pid.
std::optional<std::int32_t> PipeWireAudioHardware::pidOf(const Node& node, bool* decided) const {
  // Streams made through pipewire-pulse belong to the pulse server's client, but carry the
  // real program's pid in their own properties: those come first.
  if (decided) *decided = node.hasInfo;
  if (const auto pid = pidIn(node.props, PW_KEY_APP_PROCESS_ID)) return pid;
  const auto clientID = number(node.props, PW_KEY_CLIENT_ID);
  if (!clientID) return std::nullopt;
  const auto client = clients_.find(std::uint32_t(*clientID));
  if (client == clients_.end()) return std::nullopt;
  if (!client->second->hasInfo) {
    if (decided) *decided = false;
    return std::nullopt;
  }
  if (const auto pid = pidIn(client->second->props, PW_KEY_APP_PROCESS_ID)) return pid;
  return pidIn(client->second->props, PW_KEY_SEC_PID);
}

// A node counts as ours by name prefix or by belonging to this process's pid; an unknown pid makes
// it not ours.
bool PipeWireAudioHardware::isOurs(const Node& node) const {
  if (text(node.props, PW_KEY_NODE_NAME).starts_with(kAggregatePrefix)) return true;
  const auto pid = pidOf(node);
  return pid && *pid == ownPID_;
}

// In the first "settings" metadata that has one, clock.force-rate wins over clock.rate; a missing,
// zero or negative value falls through to the next candidate and finally to kDefaultGraphRate.
double PipeWireAudioHardware::graphRate() const {
  for (const auto& [global, metadata] : metadata_) {
    if (metadata->name != "settings") continue;
    const auto forced = number(metadata->values, "clock.force-rate");
    if (forced && *forced > 0) return double(*forced);
    const auto rate = number(metadata->values, "clock.rate");
    if (rate && *rate > 0) return double(*rate);
  }
  return kDefaultGraphRate;
}

// Only the first "default" metadata is consulted; a missing key, unreadable JSON, or a name that
// matches no accepted node of another program all give 0.
AudioObjectID PipeWireAudioHardware::defaultDevice(const char* key,
                                                   bool (*acceptsClass)(std::string_view)) {
  for (const auto& [global, metadata] : metadata_) {
    if (metadata->name != "default") continue;
    const std::string* value = find(metadata->values, key);
    if (!value) return 0;
    const auto name = nameInJson(*value);
    if (!name) return 0;
    const Node* node = nodeNamed(*name, acceptsClass);
    return node ? node->id : 0;
  }
  return 0;
}

// A recording stream counts only while running, when it is not a link-grouped, monitor or
// capture-sink stream, and when at least one link reaches it from a source-class node.
bool PipeWireAudioHardware::isCapturingFromSource(const Node& node) const {
  if (node.mediaClass() != "Stream/Input/Audio" || node.state != PW_NODE_STATE_RUNNING) {
    return false;
  }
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

// Nodes are visited in serial order, so the device list keeps a stable order as globals come and
// go. A process captures if any of its streams does: the max keeps 1 once set. objectForProcess
// may allocate ids for newly seen pids here.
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
        pids[*pid] = std::max<std::uint32_t>(pids[*pid], isCapturingFromSource(*node) ? 1 : 0);
      }
    }
  }
  for (const auto& [pid, capturing] : pids) {
    const AudioObjectID process = objectForProcess(pid);
    result.processes.push_back(process);
    result.capturing[process] = capturing;
  }
  std::sort(result.processes.begin(), result.processes.end());
  result.defaultInput = defaultDevice("default.audio.source", isSourceClass);
  result.defaultOutput = defaultDevice("default.audio.sink", isSinkClass);
  return result;
}

// A pid is known when it currently owns audio streams, or when kill with signal 0 finds it; EPERM
// still means the process exists, only without permission to signal it.
bool PipeWireAudioHardware::isKnownProcess(std::int32_t pid) const {
  if (pid <= 0) return false;
  if (const auto it = idByPID_.find(pid);
      it != idByPID_.end() && derived_.capturing.count(it->second)) {
    return true;
  }
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Node properties come before the client's, and the first stream in global-id order with the key
// wins.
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

// application.id from a stream or client comes first, then the portal's app id, then the Flatpak
// id from the process tree.
std::optional<std::string> PipeWireAudioHardware::bundleID(std::int32_t pid) const {
  if (const std::string* id = streamText(pid, PW_KEY_APP_ID)) return *id;
  if (const std::string* id = streamText(pid, "pipewire.access.portal.app_id")) return *id;
  return processes_.flatpakAppID(pid);
}

// ---- Notifications ------------------------------------------------------------------------

void PipeWireAudioHardware::notify(AudioObjectID object, FourCharCode selector) {
  const auto same = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& pending) {
    return pending.object == object && pending.selector == selector;
  });
  if (same == pending_.end()) {
    pending_.push_back({object, selector, nextListener_});
  } else {
    same->listenersBefore = nextListener_;
  }
  if (deliverySource_ == 0) {
    deliverySource_ = g_idle_add_full(G_PRIORITY_DEFAULT, deliverNotifications, this, nullptr);
  }
}

// The source id is cleared and the queue taken before any listener runs, so changes raised from a
// listener go to a fresh queue and a new idle round instead of this loop.
gboolean PipeWireAudioHardware::deliverNotifications(gpointer data) {
  auto* self = static_cast<PipeWireAudioHardware*>(data);
  self->deliverySource_ = 0;
  const auto pending = std::exchange(self->pending_, {});
  for (const Pending& change : pending) {
    // A listener added after the change happened has read the new value already.
    std::vector<ListenerID> due;
    for (const auto& [id, listener] : self->listeners_) {
      if (id < change.listenersBefore && listener.object == change.object &&
          listener.address.selector == change.selector) {
        due.push_back(id);
      }
    }
    for (const ListenerID id : due) {
      // A listener may remove itself or others, or destroy devices: look each one up again
      // and keep its block alive across the call.
      const auto it = self->listeners_.find(id);
      if (it == self->listeners_.end()) continue;
      const std::shared_ptr<PropertyListener> block = it->second.block;
      (*block)();
    }
  }
  return G_SOURCE_REMOVE;
}

// ---- Properties ---------------------------------------------------------------------------

AudioStatus PipeWireAudioHardware::read(AudioObjectID object, const PropertyAddress& address,
                                        std::span<const std::byte> qualifier,
                                        std::vector<std::byte>& out) {
  if (object == audio::kSystemObject) {
    if (connection_ != 0) return connection_;
    return readSystem(address, qualifier, out);
  }
  const auto ref = objects_.find(object);
  if (ref == objects_.end()) return audio::kBadObject;
  switch (ref->second.kind) {
    case ObjectRef::Kind::node: {
      const Node* node = aliveNode(object);
      if (node == nullptr) {
        if (address.selector != audio::kDeviceIsAlive) return audio::kBadObject;
        out = bytesOf(std::uint32_t(0));
        return audio::kNoError;
      }
      return readNode(*node, address, out);
    }
    case ObjectRef::Kind::process:
      return readProcess(static_cast<std::int32_t>(ref->second.key), address, out);
    case ObjectRef::Kind::tap: {
      const Tap& tap = taps_.at(object);
      if (address.selector == audio::kDeviceUID) {
        out = bytesOf(tap.uuid);
        return audio::kNoError;
      }
      if (address.selector == audio::kObjectName) {
        out = bytesOf(tap.name);
        return audio::kNoError;
      }
      return audio::kUnknownProperty;
    }
    case ObjectRef::Kind::aggregate:
      return readAggregate(*aggregates_.at(object), address, out);
  }
  return audio::kBadObject;
}

AudioStatus PipeWireAudioHardware::readSystem(const PropertyAddress& address,
                                              std::span<const std::byte> qualifier,
                                              std::vector<std::byte>& out) {
  switch (address.selector) {
    case audio::kDevices:
      out = bytesOf(derived_.devices);
      return audio::kNoError;
    case audio::kDefaultInputDevice:
      out = bytesOf(derived_.defaultInput);
      return audio::kNoError;
    case audio::kDefaultOutputDevice:
      out = bytesOf(derived_.defaultOutput);
      return audio::kNoError;
    case audio::kProcessObjects:
      out = bytesOf(derived_.processes);
      return audio::kNoError;
    case audio::kTranslatePIDToProcessObject: {
      std::int32_t pid = 0;
      // The qualifier must be exactly one 32-bit pid; any other size is rejected before it is
      // read.
      if (qualifier.size() != sizeof pid) return audio::kBadPropertySize;
      std::memcpy(&pid, qualifier.data(), sizeof pid);
      // Every living process has an object, not only those playing or recording now: a
      // process excluded from a tap before it opens its first stream stays excluded.
      out = bytesOf(isKnownProcess(pid) ? objectForProcess(pid) : AudioObjectID(0));
      return audio::kNoError;
    }
    default:
      return audio::kUnknownProperty;
  }
}

// The name falls back from description to nick to node name. The sample rate is the graph's, not
// the node's. An input's channel count falls back to audio.channels when it has no capture ports;
// a stream configuration with no matching scope encodes an empty list.
AudioStatus PipeWireAudioHardware::readNode(const Node& node, const PropertyAddress& address,
                                            std::vector<std::byte>& out) {
  const std::string mediaClass = node.mediaClass();
  const bool isDevice = isDeviceClass(mediaClass);
  switch (address.selector) {
    case audio::kDeviceIsAlive:
      out = bytesOf(std::uint32_t(1));
      return audio::kNoError;
    case audio::kDeviceUID:
      out = bytesOf(text(node.props, PW_KEY_NODE_NAME));
      return audio::kNoError;
    case audio::kObjectName: {
      std::string name = text(node.props, PW_KEY_NODE_DESCRIPTION);
      if (name.empty()) name = text(node.props, PW_KEY_NODE_NICK);
      if (name.empty()) name = text(node.props, PW_KEY_NODE_NAME);
      out = bytesOf(name);
      return audio::kNoError;
    }
    case audio::kNominalSampleRate:
      out = bytesOf(graphRate());
      return audio::kNoError;
    case audio::kStreamConfiguration: {
      if (!isDevice) return audio::kUnknownProperty;
      std::vector<std::uint32_t> streams;
      if (address.scope == audio::kScopeInput && isSourceClass(mediaClass)) {
        auto channels = std::uint32_t(capturePorts(node.global).size());
        if (channels == 0)
          channels = std::uint32_t(number(node.props, "audio.channels").value_or(0));
        if (channels > 0) streams.push_back(channels);
      } else if (address.scope == audio::kScopeOutput && isSinkClass(mediaClass)) {
        const auto channels = std::uint32_t(playbackPorts(node.global).size());
        if (channels > 0) streams.push_back(channels);
      }
      out = encodeStreamConfiguration(streams);
      return audio::kNoError;
    }
    default:
      return audio::kUnknownProperty;
  }
}

// readProcess is reached only for process objects, which objectForProcess created, so idByPID_
// holds this pid when isKnownProcess passes.
AudioStatus PipeWireAudioHardware::readProcess(std::int32_t pid, const PropertyAddress& address,
                                               std::vector<std::byte>& out) {
  if (!isKnownProcess(pid)) return audio::kBadObject;
  const auto capturing = derived_.capturing.find(idByPID_.at(pid));
  const std::uint32_t isCapturing = capturing == derived_.capturing.end() ? 0 : capturing->second;
  switch (address.selector) {
    case audio::kProcessPID:
      out = bytesOf(pid);
      return audio::kNoError;
    case audio::kProcessIsRunningInput:
      out = bytesOf(isCapturing);
      return audio::kNoError;
    case audio::kProcessBundleID: {
      const auto id = bundleID(pid);
      if (!id) return audio::kUnknownProperty;
      out = bytesOf(*id);
      return audio::kNoError;
    }
    case audio::kObjectName: {
      // The name the program gives its audio streams (application.name).
      const std::string* name = streamText(pid, PW_KEY_APP_NAME);
      if (name == nullptr || name->empty()) return audio::kUnknownProperty;
      out = bytesOf(*name);
      return audio::kNoError;
    }
    default:
      return audio::kUnknownProperty;
  }
}

// kDeviceIsAlive turns 0 once the filter failed; the input configuration lists the microphone's
// channels, then 2 with a tap, and any other scope is empty.
AudioStatus PipeWireAudioHardware::readAggregate(const Aggregate& aggregate,
                                                 const PropertyAddress& address,
                                                 std::vector<std::byte>& out) {
  switch (address.selector) {
    case audio::kDeviceIsAlive:
      out = bytesOf(std::uint32_t(aggregate.filterFailed ? 0 : 1));
      return audio::kNoError;
    case audio::kDeviceUID:
      out = bytesOf(aggregate.uid);
      return audio::kNoError;
    case audio::kObjectName:
      out = bytesOf(aggregate.name);
      return audio::kNoError;
    case audio::kNominalSampleRate:
      out = bytesOf(graphRate());
      return audio::kNoError;
    case audio::kStreamConfiguration: {
      std::vector<std::uint32_t> streams;
      if (address.scope == audio::kScopeInput) {
        streams.push_back(aggregate.micChannels);
        if (aggregate.hasTap) streams.push_back(2);
      }
      out = encodeStreamConfiguration(streams);
      return audio::kNoError;
    }
    default:
      return audio::kUnknownProperty;
  }
}

// Builds the whole value just to measure it; on failure `size` is left untouched.
AudioStatus PipeWireAudioHardware::propertyDataSize(AudioObjectID object,
                                                    const PropertyAddress& address,
                                                    std::span<const std::byte> qualifier,
                                                    std::uint32_t& size) {
  std::vector<std::byte> bytes;
  const AudioStatus status = read(object, address, qualifier, bytes);
  if (status == audio::kNoError) size = std::uint32_t(bytes.size());
  return status;
}

// Values listed as fixed-size must fit the caller's buffer whole; others are cut to it. A 10-byte
// name asked for with size 4 copies 4 bytes and reports size 4.
AudioStatus PipeWireAudioHardware::propertyData(AudioObjectID object,
                                                const PropertyAddress& address,
                                                std::span<const std::byte> qualifier,
                                                std::uint32_t& size, void* data) {
  std::vector<std::byte> bytes;
  const AudioStatus status = read(object, address, qualifier, bytes);
  if (status != audio::kNoError) return status;
  const bool fixedSize =
      address.selector == audio::kDefaultInputDevice ||
      address.selector == audio::kDefaultOutputDevice ||
      address.selector == audio::kTranslatePIDToProcessObject ||
      address.selector == audio::kNominalSampleRate || address.selector == audio::kDeviceIsAlive ||
      address.selector == audio::kProcessPID || address.selector == audio::kProcessIsRunningInput;
  if (fixedSize && size < bytes.size()) return audio::kBadPropertySize;
  size = std::min<std::uint32_t>(size, std::uint32_t(bytes.size()));
  if (size > 0) std::memcpy(data, bytes.data(), size);
  return audio::kNoError;
}

// A dead node cannot gain listeners; process, tap and aggregate objects need only exist in
// objects_.
AudioStatus PipeWireAudioHardware::addPropertyListener(AudioObjectID object,
                                                       const PropertyAddress& address,
                                                       PropertyListener listener, ListenerID& id) {
  if (object == audio::kSystemObject) {
    if (connection_ != 0) return connection_;
  } else {
    const auto ref = objects_.find(object);
    if (ref == objects_.end()) return audio::kBadObject;
    if (ref->second.kind == ObjectRef::Kind::node && aliveNode(object) == nullptr) {
      return audio::kBadObject;
    }
  }
  if (!listener) return audio::kIllegalOperation;
  id = nextListener_++;
  listeners_[id] = {object, address, std::make_shared<PropertyListener>(std::move(listener))};
  return audio::kNoError;
}

// The id must belong to the same object and selector it was added for, or nothing is removed.
AudioStatus PipeWireAudioHardware::removePropertyListener(AudioObjectID object,
                                                          const PropertyAddress& address,
                                                          ListenerID id) {
  const auto it = listeners_.find(id);
  if (it == listeners_.end() || it->second.object != object ||
      it->second.address.selector != address.selector) {
    return audio::kIllegalOperation;
  }
  listeners_.erase(it);
  return audio::kNoError;
}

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
  // The microphone is the master device, else the first subdevice; it must be a source node that
  // is not this program's own.
  const std::string micUID = !description.master.empty()      ? description.master
                             : description.subdevices.empty() ? std::string()
                                                              : description.subdevices[0].uid;
  const Node* mic = nodeNamed(micUID, isSourceClass);
  if (mic == nullptr) return audio::kBadObject;
  if (description.taps.size() > 1) return audio::kIllegalOperation;
  const Tap* tap = nullptr;
  // The tap is found by UUID among existing taps; with duplicate UUIDs the last in id order wins.
  for (const auto& [id, candidate] : taps_) {
    if (!description.taps.empty() && candidate.uuid == description.taps[0].uid) tap = &candidate;
  }
  if (!description.taps.empty() && tap == nullptr) return audio::kBadObject;
  const auto micPorts = capturePorts(mic->global);
  // A microphone without capture ports yields no channels to record, so creation is refused.
  if (micPorts.empty()) return audio::kIllegalOperation;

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
  // Sized once here for the longest cycle onFilterProcess will handle, so the data thread never
  // allocates.
  a.micScratch.assign(std::size_t(kMaxFrames) * a.micChannels, 0.0f);
  a.tapScratch.assign(std::size_t(kMaxFrames) * 2, 0.0f);

  // node.always-process keeps the process callback running every cycle.
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, a.uid.c_str(),
      PW_KEY_NODE_DESCRIPTION, a.name.c_str(), PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr);
  a.filter = pw_filter_new(core_, a.name.c_str(), props);
  if (a.filter == nullptr) return errno ? -errno : -ENOMEM;
  pw_filter_add_listener(a.filter, &a.filterListener, &kFilterEvents, &a);
  // Each port is a mono float DSP input tagged with its channel name; the name is recorded first
  // so portNames and the port handles stay in the same order.
  const auto addPort = [&a](const std::string& name, const char* channel) {
    a.portNames.push_back(name);
    return pw_filter_add_port(
        a.filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(std::uint32_t),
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
  // Registered before any step that can fail, so `fail` can tear the aggregate down and drop it
  // through the same maps.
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
  // Connected inactive, so no cycle runs until startDevice activates the filter.
  if (pw_filter_connect(a.filter,
                        pw_filter_flags(PW_FILTER_FLAG_RT_PROCESS | PW_FILTER_FLAG_INACTIVE),
                        nullptr, 0) < 0) {
    return fail(-EIO);
  }

  // Our node and its ports must be in the registry before anything can be linked to them.
  const bool appeared = waitUntil([this, &a] {
    if (a.filterFailed) return true;
    a.nodeGlobal = pw_filter_get_node_id(a.filter);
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
  // The roundtrip lets the server answer the link requests, so a refused link has set its error
  // before the check below.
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

// Only playback streams are candidates, and every other node is refused without caching. nullopt
// is not cached, so an undecided stream is judged again on the next maintainLinks.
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

// object.linger is false, so the server removes the link when this client goes. A failed create
// marks the pair refused at once.
void PipeWireAudioHardware::requestLink(Aggregate& a, const Port& output, std::uint32_t inputPort) {
  const auto key = std::make_pair(output.global, inputPort);
  if (a.links.count(key) || a.refusedLinks.count(key)) return;
  pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", output.node);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", output.global);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", a.nodeGlobal);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inputPort);
  auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
      core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
  pw_properties_free(props);
  if (proxy == nullptr) {
    a.refusedLinks.insert(key);
    return;
  }
  auto request = std::make_unique<LinkRequest>();
  request->aggregate = &a;
  request->outputPort = output.global;
  request->inputPort = inputPort;
  request->proxy = proxy;
  pw_proxy_add_listener(proxy, &request->listener, &kLinkProxyEvents, request.get());
  a.links[key] = std::move(request);
}

// The listener goes first so no event reaches the request while it is torn down; the server-side
// link is destroyed only when it was bound, is not removed already and the connection lives.
void PipeWireAudioHardware::destroyLink(LinkRequest& request) {
  if (request.proxy == nullptr) return;
  spa_hook_remove(&request.listener);
  if (request.bound != SPA_ID_INVALID && !request.removed && registry_ != nullptr &&
      connection_ == 0) {
    pw_registry_destroy(registry_, request.bound);
  }
  pw_proxy_destroy(request.proxy);
  request.proxy = nullptr;
}

// Erroneous requests are remembered as refused before being dropped; removed ones are only
// dropped, so they can be requested again.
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

// Microphone channel c is linked to our port c, for as many ports as both sides have. Every output
// port of each included playback stream is linked to the tap side or sides tapChannelsFor gives,
// so a mono port feeds both.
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

// The order matters: deactivate, clear `running`, then flush the data loop so no cycle is mid-way;
// only then are links, listener and filter destroyed under it.
void PipeWireAudioHardware::teardown(Aggregate& a) {
  if (a.filter != nullptr) {
    if (a.started) pw_filter_set_active(a.filter, false);
    a.running.store(false, std::memory_order_release);
    flushDataLoop();
    a.started = false;
  }
  for (auto& [key, request] : a.links) destroyLink(*request);
  a.links.clear();
  if (a.filter != nullptr) {
    spa_hook_remove(&a.filterListener);
    pw_filter_disconnect(a.filter);
    pw_filter_destroy(a.filter);
    a.filter = nullptr;
  }
}

// The aggregate's memory is freed on erase, after teardown has stopped its callbacks.
AudioStatus PipeWireAudioHardware::destroyAggregateDevice(AudioObjectID device) {
  Aggregate* a = aggregate(device);
  if (a == nullptr) return audio::kBadObject;
  teardown(*a);
  aggregates_.erase(device);
  objects_.erase(device);
  // Let the server see the links and the node go before the caller moves on.
  roundtrip();
  return audio::kNoError;
}

// One callback per aggregate: a second createIOProc fails until destroyIOProc clears the first.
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
  if (a->started) stopDevice(device, proc);
  a->callback = nullptr;
  a->proc = 0;
  return audio::kNoError;
}

// `running` is set before activation so the first cycle already delivers; a failed activation
// clears it again.
AudioStatus PipeWireAudioHardware::startDevice(AudioObjectID device, IOProcID proc) {
  Aggregate* a = aggregate(device);
  if (a == nullptr) return audio::kBadObject;
  if (a->proc == 0 || a->proc != proc) return audio::kIllegalOperation;
  if (connection_ != 0) return connection_;
  if (a->filterFailed) return -EIO;
  if (a->started) return audio::kNoError;
  a->running.store(true, std::memory_order_release);
  const int result = pw_filter_set_active(a->filter, true);
  if (result < 0) {
    a->running.store(false, std::memory_order_release);
    return result;
  }
  a->started = true;
  return audio::kNoError;
}

// `running` is cleared before deactivation and the flush, so no cycle after the flush calls the
// callback.
AudioStatus PipeWireAudioHardware::stopDevice(AudioObjectID device, IOProcID proc) {
  Aggregate* a = aggregate(device);
  if (a == nullptr) return audio::kBadObject;
  if (a->proc == 0 || a->proc != proc) return audio::kIllegalOperation;
  if (!a->started) return audio::kNoError;
  a->running.store(false, std::memory_order_release);
  if (connection_ == 0) pw_filter_set_active(a->filter, false);
  flushDataLoop();
  a->started = false;
  return audio::kNoError;
}

}  // namespace

std::unique_ptr<AudioHardware> makePipeWireAudioHardware() {
  return std::make_unique<PipeWireAudioHardware>();
}

// A function-local static, built on first use and shared by every caller for the program's life.
AudioHardware& systemAudioHardware() {
  static const std::unique_ptr<AudioHardware> hardware = makePipeWireAudioHardware();
  return *hardware;
}

}  // namespace pellora
