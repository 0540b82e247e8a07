#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "recorder/capture/pipewire/pipewire_hardware.h"
#include "recorder/capture/pipewire/pipewire_listeners.h"

namespace pellora::pipewire {

// ---- Construction ---------------------------------------------------------------------

PipeWireAudioHardware::PipeWireAudioHardware() {
  loop_ = enterNewLoop();
  if (loop_ == nullptr) {
    connection_ = errno ? -errno : -ENOMEM;
    return;
  }
  context_.reset(pw_context_new(loop_.get(), nullptr, 0));
  if (context_ == nullptr) {
    connection_ = errno ? -errno : -ENOMEM;
    return;
  }
  if (!connect()) {
    connection_ = errno ? -errno : -ECONNREFUSED;
    return;
  }
  source_ = attachLoopSource(loop_.get(), [this] { afterEvents(); });

  // The globals, then the info of everything bound while they arrived.
  if (roundtrip()) roundtrip();
  hasConnected_ = connection_ == 0;
  derived_ = derive();
}

PipeWireAudioHardware::~PipeWireAudioHardware() {
  if (reconnectSource_ != 0) g_source_remove(reconnectSource_);
  if (answerSource_ != 0) g_source_remove(answerSource_);
  while (!aggregates_.empty()) {
    // One whose callback may still run is left alone, as in destroyAggregateDevice.
    if (!teardown(*aggregates_.begin()->second)) {
      static_cast<void>(aggregates_.begin()->second.release());
    }
    aggregates_.erase(aggregates_.begin());
  }
  if (deliverySource_ != 0) g_source_remove(deliverySource_);
  // Spelled out, though the members' order gives the same: bound objects, then the
  // registry, the connection, the context and the loop.
  source_.reset();
  nodes_.clear();
  clients_.clear();
  metadata_.clear();
  registryListener_.reset();
  registry_.reset();
  coreListener_.reset();
  core_.reset();
  context_.reset();
  loop_.reset();
}

// ---- Connection -----------------------------------------------------------------------------

bool PipeWireAudioHardware::connect() {
  core_.reset(pw_context_connect(context_.get(), nullptr, 0));
  if (core_ == nullptr) return false;
  pw_core_add_listener(core_.get(), coreListener_.get(), &kCoreEvents, this);
  registry_.reset(
      reinterpret_cast<pw_proxy*>(pw_core_get_registry(core_.get(), PW_VERSION_REGISTRY, 0)));
  pw_registry_add_listener(registry(), registryListener_.get(), &kRegistryEvents, this);
  return true;
}

void PipeWireAudioHardware::connectionLost(int res) {
  const bool wasUp = connection_ == 0;
  connection_ = res < 0 ? res : -EPIPE;
  reconnectPhase_ = 0;
  if (answerSource_ != 0) g_source_remove(answerSource_);
  answerSource_ = 0;
  // The service's watchers first: they hear of the loss before any device's watcher hears
  // that its device died, so a recorder can tell a restart from a microphone unplugged.
  if (wasUp) notify(audio::kSystemObject, audio::kServiceIsRunning);
  for (auto& [global, node] : nodes_) notify(node->id, audio::kDeviceIsAlive);
  for (auto& [id, aggregate] : aggregates_) onAggregateLost(id);
  nodes_.clear();
  ports_.clear();
  links_.clear();
  clients_.clear();
  metadata_.clear();
  // A new server numbers its objects afresh: serials of the old one must never name a device
  // of the new one, so every node object of this connection is forgotten (reads as gone).
  idBySerial_.clear();
  std::erase_if(objects_,
                [](const auto& entry) { return entry.second.kind == ObjectRef::Kind::node; });
  changed();
  if (hasConnected_) scheduleReconnect();
}

void PipeWireAudioHardware::dropConnection() {
  if (core_ == nullptr) return;
  // Our filters and links live on the old core and go before it; one whose process callback
  // may still run keeps the core it lives on to the process's end.
  bool keepCore = false;
  for (auto& [id, aggregate] : aggregates_) {
    if (!teardown(*aggregate)) keepCore = true;
  }
  nodes_.clear();
  ports_.clear();
  links_.clear();
  clients_.clear();
  metadata_.clear();
  registryListener_.reset();
  registry_.reset();
  coreListener_.reset();
  if (keepCore) {
    static_cast<void>(core_.release());
  } else {
    core_.reset();
  }
}

void PipeWireAudioHardware::scheduleReconnect() {
  if (reconnectSource_ != 0 || loop_ == nullptr || context_ == nullptr) return;
  const auto delay = reconnectAttempts_ == 0
                         ? std::chrono::milliseconds(0)
                         : std::min<std::chrono::milliseconds>(
                               std::chrono::milliseconds(50 << std::min(reconnectAttempts_ - 1, 8)),
                               kLongestReconnectDelay);
  // Never from inside PipeWire's own callbacks: the old core is destroyed here.
  reconnectSource_ =
      g_timeout_add_full(G_PRIORITY_DEFAULT, guint(delay.count()), reconnectNow, this, nullptr);
}

gboolean PipeWireAudioHardware::reconnectNow(gpointer data) {
  auto* self = static_cast<PipeWireAudioHardware*>(data);
  self->reconnectSource_ = 0;
  self->dropConnection();
  ++self->reconnectAttempts_;
  if (!self->connect()) {
    self->scheduleReconnect();
    return G_SOURCE_REMOVE;
  }
  // The handshake runs on the main loop like every other event: the globals, then the info
  // of what was bound while they arrived. The service counts as back only after both.
  self->reconnectPhase_ = 1;
  self->reconnectSeq_ = pw_core_sync(self->core_.get(), PW_ID_CORE, 0);
  self->answerSource_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, guint(std::chrono::milliseconds(kReconnectAnswerLimit).count()),
      reconnectUnanswered, self, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean PipeWireAudioHardware::reconnectUnanswered(gpointer data) {
  auto* self = static_cast<PipeWireAudioHardware*>(data);
  self->answerSource_ = 0;
  if (self->reconnectPhase_ != 0) self->connectionLost(-ETIMEDOUT);
  return G_SOURCE_REMOVE;
}

void PipeWireAudioHardware::connectionSettled() {
  reconnectPhase_ = 0;
  reconnectAttempts_ = 0;
  if (answerSource_ != 0) g_source_remove(answerSource_);
  answerSource_ = 0;
  connection_ = 0;
  notify(audio::kSystemObject, audio::kServiceIsRunning);
  changed();  // the devices, defaults and processes of the new connection, told as changes
}

std::string describePipeWireStatus(AudioStatus status) {
  switch (-status) {
    case EPIPE:
    case ECONNRESET:
      return std::string("PipeWire closed the connection (") + g_strerror(-status) + ")";
    case ECONNREFUSED:
    case EHOSTDOWN:  // libpipewire's word for a socket nobody listens on
    case ENOENT:
      return std::string("PipeWire is not running (") + g_strerror(-status) + ")";
    case ETIMEDOUT:
      return std::string("PipeWire did not answer in time (") + g_strerror(-status) + ")";
    default:
      break;
  }
  if (status < 0) return std::string("PipeWire: ") + g_strerror(-status);
  return describeAudioStatus(status);
}

// ---- Loop glue ----------------------------------------------------------------------------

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

bool PipeWireAudioHardware::waitUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kWaitLimit;
  while (!done()) {
    if (connection_ != 0 || loop_ == nullptr) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pw_loop_iterate(loop_.get(), int(left.count()));
    afterEvents();
  }
  return true;
}

bool PipeWireAudioHardware::roundtrip() {
  if (core_ == nullptr || connection_ != 0) return false;
  syncDone_ = false;
  syncSeq_ = pw_core_sync(core_.get(), PW_ID_CORE, syncSeq_ < 0 ? 0 : syncSeq_);
  return waitUntil([this] { return syncDone_; });
}

void PipeWireAudioHardware::flushDataLoop() {
  // A blocking no-op on the data loop returns only between two cycles: after it, no process
  // callback that could still see the old state is running.
  if (context_ == nullptr) return;
  pw_data_loop* dataLoop = pw_context_get_data_loop(context_.get());
  if (dataLoop == nullptr) return;
  pw_loop_invoke(
      pw_data_loop_get_loop(dataLoop),
      [](spa_loop*, bool, std::uint32_t, const void*, size_t, void*) { return 0; }, 0, nullptr, 0,
      true, nullptr);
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

}  // namespace pellora::pipewire
