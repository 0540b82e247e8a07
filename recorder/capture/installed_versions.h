#pragma once

// The version of an installed program, read from its installation's files only (the program is
// never run): Flatpak metainfo, snap.yaml, the owning Debian package, a version file beside the
// executable.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace pellora {

class ProcessFacts;
struct SandboxApp;

// Where installations keep their versions.
struct VersionRoots {
  std::filesystem::path dpkg = "/var/lib/dpkg";
  std::filesystem::path snap = "/snap";
};

// The version of the sandboxed program a process runs: the Flatpak's metainfo release (seen
// through the process's root) or the snap's snap.yaml.
std::optional<std::string> sandboxVersion(const ProcessFacts& facts, std::int32_t pid,
                                          const SandboxApp& sandbox,
                                          const VersionRoots& roots = {});

// The version of the installed program behind `executable`: the Debian package that owns it,
// else a version file beside it ("version.txt", "VERSION", "version"). Reads every package's
// file list (slow: for a worker thread); gives up with nothing once `stop` is requested.
std::optional<std::string> packagedVersion(const std::filesystem::path& executable,
                                           const VersionRoots& roots = {},
                                           std::stop_token stop = {});

}  // namespace pellora
