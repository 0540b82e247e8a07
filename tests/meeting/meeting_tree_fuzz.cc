// libFuzzer target for the tree-dump decoder. Any input must either fail to decode with
// MeetingTreeDecodingError or decode to a tree that encodes (compact and pretty) and decodes
// back to an equal tree.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "recorder/meeting/meeting_tree_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pellora::MeetingTree tree;
  try {
    tree = pellora::decodeMeetingTree(text);
  } catch (const pellora::MeetingTreeDecodingError&) {
    return 0;
  }
  // Encoding failures and round-trip differences escape as crashes.
  if (pellora::decodeMeetingTree(pellora::encodeMeetingTree(tree)) != tree) __builtin_trap();
  if (pellora::decodeMeetingTree(pellora::encodeMeetingTreeFile(tree)) != tree) __builtin_trap();
  for (const auto& window : tree.windows) {
    if (pellora::MeetingNode::make(window) != window) __builtin_trap();
  }
  return 0;
}
