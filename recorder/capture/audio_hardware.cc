#include "recorder/capture/audio_hardware.h"

#include <cstring>

namespace pellora {

std::vector<std::byte> encodeStreamConfiguration(std::span<const std::uint32_t> channels) {
  std::vector<std::byte> bytes((channels.size() + 1) * sizeof(std::uint32_t));
  const auto count = static_cast<std::uint32_t>(channels.size());
  std::memcpy(bytes.data(), &count, sizeof count);
  if (!channels.empty()) {
    std::memcpy(bytes.data() + sizeof count, channels.data(), channels.size_bytes());
  }
  return bytes;
}

bool decodeStreamConfiguration(std::span<const std::byte> bytes,
                               std::vector<std::uint32_t>& channels) {
  std::uint32_t count = 0;
  if (bytes.size() < sizeof count) return false;
  std::memcpy(&count, bytes.data(), sizeof count);
  if ((bytes.size() - sizeof count) / sizeof(std::uint32_t) < count) return false;
  channels.resize(count);
  if (count > 0) {
    std::memcpy(channels.data(), bytes.data() + sizeof count, count * sizeof(std::uint32_t));
  }
  return true;
}

}  // namespace pellora
