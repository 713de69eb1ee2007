// Parts of the platform layer that both backends share: the override seam and the CRC-32
// (zlib's).
#include <zlib.h>

#include <atomic>

#include "platform/platform.h"

namespace qtelrec::platform {

namespace {
std::atomic<Platform*> g_override{nullptr};
}  // namespace

Platform* Current() {
  Platform* p = g_override.load(std::memory_order_acquire);
  return p != nullptr ? p : Platform::Default();
}

ScopedPlatformOverride::ScopedPlatformOverride(Platform* platform)
    : previous_(g_override.exchange(platform, std::memory_order_acq_rel)) {}

ScopedPlatformOverride::~ScopedPlatformOverride() {
  g_override.store(previous_, std::memory_order_release);
}

uint32_t Crc32(const void* data, size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = static_cast<const Bytef*>(data);
  while (size > 0) {
    uInt chunk = size > 0x40000000 ? 0x40000000 : static_cast<uInt>(size);
    crc = crc32(crc, p, chunk);
    p += chunk;
    size -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace qtelrec::platform
