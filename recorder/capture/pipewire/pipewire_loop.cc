#include <glib.h>

#include <cerrno>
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
  core_.reset(pw_context_connect(context_.get(), nullptr, 0));
  if (core_ == nullptr) {
    connection_ = errno ? -errno : -ECONNREFUSED;
    return;
  }
  pw_core_add_listener(core_.get(), coreListener_.get(), &kCoreEvents, this);
  registry_.reset(
      reinterpret_cast<pw_proxy*>(pw_core_get_registry(core_.get(), PW_VERSION_REGISTRY, 0)));
  pw_registry_add_listener(registry(), registryListener_.get(), &kRegistryEvents, this);

  source_.reset(g_source_new(&kLoopSourceFuncs, sizeof(LoopSource)));
  reinterpret_cast<LoopSource*>(source_.get())->owner = this;
  g_source_add_unix_fd(source_.get(), pw_loop_get_fd(loop_.get()), G_IO_IN);
  g_source_attach(source_.get(), nullptr);

  // The globals, then the info of everything bound while they arrived.
  if (roundtrip()) roundtrip();
  derived_ = derive();
}

PipeWireAudioHardware::~PipeWireAudioHardware() {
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

// ---- Loop glue ----------------------------------------------------------------------------

void PipeWireAudioHardware::iterate() {
  if (loop_ == nullptr) return;
  pw_loop_iterate(loop_.get(), 0);
  afterEvents();
}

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
