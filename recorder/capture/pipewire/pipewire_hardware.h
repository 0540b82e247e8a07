#pragma once

// The PipeWire hardware layer's one class, shared by the files of this folder only.

#include <glib.h>
#include <pipewire/pipewire.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "recorder/capture/audio_hardware.h"
#include "recorder/capture/pipewire/pipewire_aggregate.h"
#include "recorder/capture/pipewire/pipewire_graph.h"
#include "recorder/capture/pipewire/pipewire_ptr.h"
#include "recorder/capture/pipewire/process_tree.h"
#include "recorder/common/glib_ptr.h"

namespace pellora::pipewire {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAggregatePrefix = "id.brantel.pellora.recorder.";
// PipeWire's default quantum limit; a longer cycle is cut to this many frames.
constexpr std::uint32_t kMaxFrames = 8192;
constexpr auto kWaitLimit = std::chrono::seconds(5);
// How long a stop waits for a process callback in flight on another thread.
constexpr auto kCallbackWaitLimit = std::chrono::seconds(1);
constexpr double kDefaultGraphRate = 48000;
// The highest graph rate PipeWire runs at; a settings value above it is nonsense.
constexpr double kHighestRate = 768000;
// After a lost connection: the first attempt at once, then 50 ms doubling up to this.
constexpr auto kLongestReconnectDelay = std::chrono::milliseconds(500);
// A connection that the server accepted but has not answered within this is tried anew.
constexpr auto kReconnectAnswerLimit = std::chrono::seconds(5);

// A status of this layer in words: the four-character codes as everywhere, and an errno as
// what it means for the connection to PipeWire ("PipeWire closed the connection (Broken
// pipe)").
std::string describePipeWireStatus(AudioStatus status);

struct PipeWireLibrary {
  PipeWireLibrary() { pw_init(nullptr, nullptr); }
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
  std::string describeStatus(AudioStatus status) const override {
    return describePipeWireStatus(status);
  }
  std::uint64_t hostTimeToNanoseconds(std::uint64_t hostTime) const override { return hostTime; }
  std::uint64_t currentHostTime() const override { return monotonicNanoseconds(); }

  // This process's connection to PipeWire, for its other streams (the test sound): their
  // events run from the same main-loop source and their real-time callbacks on the same data
  // thread. Null when PipeWire is out of reach; `connectionStatus()` says why.
  pw_core* core() const { return connection_ == 0 ? core_.get() : nullptr; }
  AudioStatus connectionStatus() const { return connection_; }

  // PipeWire callbacks (main thread).
  void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
  void onGlobalRemove(std::uint32_t id);
  void onCoreDone(std::uint32_t id, int seq);
  void onCoreError(std::uint32_t id, int res);
  void changed() { dirty_ = true; }
  // Our filter node failed, was removed, or ran at another rate than reported: the
  // aggregate device reads as not alive from now on and its watchers are told.
  void onAggregateLost(AudioObjectID device);

 private:
  struct ObjectRef {
    enum class Kind { node, process, tap, aggregate } kind;
    std::uint64_t key = 0;  // node serial or pid
  };
  struct Listener {
    AudioObjectID object;
    PropertyAddress address;
    std::shared_ptr<PropertyListener> block;
  };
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

  // The connection: made at construction, and again after a loss, on the main loop, for as
  // long as the process runs (the server is a user service that people restart).
  bool connect();
  void connectionLost(int res);
  // Releases everything of the lost connection: our filters (once no callback runs on them),
  // links, bound proxies, the registry and the core.
  void dropConnection();
  void scheduleReconnect();
  static gboolean reconnectNow(gpointer self);
  static gboolean reconnectUnanswered(gpointer self);
  void connectionSettled();

  void afterEvents();
  void notify(AudioObjectID object, FourCharCode selector);
  static gboolean deliverNotifications(gpointer self);
  bool waitUntil(const std::function<bool()>& done);
  bool roundtrip();
  void flushDataLoop();
  // Returns once no process callback of `aggregate` is running: true, or false when one
  // still ran at kCallbackWaitLimit (then `callbackMayRun` is set).
  bool waitForCallbacks(Aggregate& aggregate);
  // After a stop that gave up: true once the callback in flight then has been seen gone.
  bool callbacksSettled(Aggregate& aggregate);

  Aggregate* aggregate(AudioObjectID device);
  std::optional<bool> tapVerdict(Aggregate& aggregate, const Node& node);
  void maintainLinks(Aggregate& aggregate);
  void requestLink(Aggregate& aggregate, const Port& output, std::uint32_t inputPort);
  void pruneLinks(Aggregate& aggregate);
  void destroyLink(LinkRequest& request);
  // False when a callback may still run: the aggregate and its filter must then be kept.
  bool teardown(Aggregate& aggregate);

  PipeWireLibrary library_;
  ProcessTree processes_;
  const std::int32_t ownPID_ = static_cast<std::int32_t>(getpid());

  // Declared in dependency order: each is destroyed before what it depends on.
  LoopPtr loop_;
  ContextPtr context_;
  CorePtr core_;
  ProxyPtr registry_;
  Hook coreListener_;
  Hook registryListener_;
  GSourcePtr source_;
  pw_registry* registry() const { return reinterpret_cast<pw_registry*>(registry_.get()); }
  AudioStatus connection_ = 0;  // 0, or why PipeWire is out of reach
  bool hasConnected_ = false;   // a connection was up once: losing it starts reconnecting
  guint reconnectSource_ = 0;
  guint answerSource_ = 0;
  int reconnectAttempts_ = 0;
  // A new connection's handshake: 1 while the globals arrive, 2 while the info of what was
  // bound then arrives, 0 when none runs.
  int reconnectPhase_ = 0;
  int reconnectSeq_ = -1;
  int syncSeq_ = -1;
  bool syncDone_ = false;
  bool dirty_ = false;

  std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;  // by global id
  std::map<std::uint32_t, Port> ports_;
  std::map<std::uint32_t, std::unique_ptr<Client>> clients_;
  std::map<std::uint32_t, Link> links_;
  std::map<std::uint32_t, std::unique_ptr<Metadata>> metadata_;

  AudioObjectID nextID_ = 2;
  std::map<AudioObjectID, ObjectRef> objects_;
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

}  // namespace pellora::pipewire
