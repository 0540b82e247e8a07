/*
 * Answers process-tree questions for the audio layer through a ProcessFacts over the same root,
 * built per call, so each answer reads /proc afresh; isWithin climbs parent links from pid,
 * testing each against the set.
 */
#include "recorder/capture/pipewire/process_tree.h"

#include <algorithm>

#include "recorder/capture/procfs/process_facts.h"

namespace pellora::pipewire {

std::optional<std::int32_t> ProcessTree::parent(std::int32_t pid) const {
  return ProcessFacts(root_).parent(pid);
}

bool ProcessTree::isWithin(std::int32_t pid, std::span<const std::int32_t> pids) const {
  const ProcessFacts facts(root_);
  // Bounded walk: pid namespaces and races can make a chain look cyclic.
  for (int depth = 0; depth < 256 && pid > 0; ++depth) {
    if (std::find(pids.begin(), pids.end(), pid) != pids.end()) return true;
    const auto next = facts.parent(pid);
    // A parent of 0 ends the walk through the loop's pid > 0 test; a missing parent or a
    // self-parent ends it here.
    if (!next || *next == pid) return false;
    pid = *next;
  }
  return false;
}

std::optional<std::string> ProcessTree::flatpakAppID(std::int32_t pid) const {
  return ProcessFacts(root_).flatpakAppID(pid);
}

}  // namespace pellora::pipewire
