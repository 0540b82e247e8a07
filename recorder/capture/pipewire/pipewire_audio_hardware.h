#pragma once

#include <memory>

#include "recorder/capture/audio_hardware.h"

namespace pellora {

// The hardware layer on the user's PipeWire (libpipewire-0.3), driven from GLib's default
// main context: registry, node, client and metadata events are handled on the main thread
// and property listeners are delivered there; the aggregate device's input callback runs on
// PipeWire's data thread.
//
// Connects at once and waits for the first picture of the graph. Never throws: when PipeWire
// cannot be reached every operation answers a negative errno. Main thread only, like the
// interface. Everything it creates in PipeWire (filter node, links) belongs to this
// process's connection and disappears with it.
std::unique_ptr<AudioHardware> makePipeWireAudioHardware();

}  // namespace pellora
