/*
 * Event tables and handlers that connect PipeWire's callbacks to this back end's graph records.
 * The node, client and metadata handlers update the record passed as `data` when their listener
 * was added, then mark its owner dirty through changed() so the owner re-derives its state after
 * the loop's events. Registry and core events are forwarded unchanged to PipeWireAudioHardware.
 * Link proxy events record the bound global, a removal or an error on their LinkRequest.
 */
#include "recorder/capture/pipewire/pipewire_listeners.h"

#include <cerrno>

#include "recorder/capture/pipewire/pipewire_hardware.h"

namespace pellora::pipewire {

void onNodeInfo(void* data, const pw_node_info* info) {
  auto* node = static_cast<Node*>(data);
  // Props are replaced only when this info carries them; only then does hasInfo mark them as the
  // node's own rather than the registry's subset. The state is taken from every info.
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

int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char* /*type*/,
                       const char* value) {
  auto* metadata = static_cast<Metadata*>(data);
  // Entries for any other subject are dropped without telling the owner.
  if (subject != PW_ID_CORE) return 0;
  // A null key clears every value, a null value erases that one key, and anything else sets it.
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

void onLinkBound(void* data, std::uint32_t global) {
  // Only the global is stored here; the owner is not marked dirty.
  static_cast<LinkRequest*>(data)->bound = global;
}

void onLinkRemoved(void* data) {
  auto* request = static_cast<LinkRequest*>(data);
  request->removed = true;
  request->aggregate->owner->changed();
}

void onLinkError(void* data, int /*seq*/, int res, const char* /*message*/) {
  auto* request = static_cast<LinkRequest*>(data);
  // A non-negative result is stored as -EIO, so a failed request always holds a negative errno; a
  // res of 0 becomes -EIO.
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

}  // namespace pellora::pipewire
