#pragma once

// The event tables this back end registers with PipeWire. Main thread, except the filter's
// process callback.

#include <pipewire/extensions/metadata.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

namespace pellora::pipewire {

class PipeWireAudioHardware;

extern const pw_node_events kNodeEvents;
extern const pw_client_events kClientEvents;
extern const pw_metadata_events kMetadataEvents;
extern const pw_registry_events kRegistryEvents;
extern const pw_core_events kCoreEvents;
extern const pw_proxy_events kLinkProxyEvents;
extern const pw_filter_events kFilterEvents;

}  // namespace pellora::pipewire
