#pragma once
// Process-wide table of shared texture ids (internal to the device layer).

#include "platform/gpu/Texture.h"

#include <cstdint>

namespace velmarinth::platform::gpu::detail {

std::uint64_t registerSharedTexture(const TexturePtr &texture);
void unregisterSharedTexture(std::uint64_t id);
TexturePtr lookUpSharedTexture(std::uint64_t id);

} // namespace velmarinth::platform::gpu::detail
