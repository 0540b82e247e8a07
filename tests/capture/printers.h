/*
 * GoogleTest finds these PrintTo overloads by argument lookup in namespace pellora. An absent
 * bundle id prints as (none), and a change prints its process followed by started or stopped.
 */
#pragma once

// Readable failure messages for the watch's value types.

#include <ostream>

#include "recorder/capture/mic_activity.h"

namespace pellora {

inline void PrintTo(const AppIdentity& identity, std::ostream* out) {
  *out << "{\"" << identity.name << "\", " << identity.bundleId.value_or("(none)") << "}";
}

inline void PrintTo(const MicProcess& process, std::ostream* out) {
  *out << "{" << process.pid << ", \"" << process.app << "\", "
       << process.bundleId.value_or("(none)") << (process.isActive ? ", active}" : ", idle}");
}

inline void PrintTo(const MicChange& change, std::ostream* out) {
  PrintTo(change.process, out);
  *out << (change.isActive ? " started" : " stopped");
}

}  // namespace pellora
