#include "platform/gpu/Texture.h"

#include "platform/gpu/SharedTextures_p.h"

#include <chrono>
#include <cstdlib>
#include <unordered_map>

namespace velmarinth::platform::gpu {

bool KeyedMutex::acquire(std::uint64_t key, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto ready = [&] { return !m_held && m_key == key; };
    if (timeoutMs < 0)
        m_released.wait(lock, ready);
    else if (!m_released.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
        return false;
    m_held = true;
    return true;
}

bool KeyedMutex::release(std::uint64_t key)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_held)
            return false;
        m_held = false;
        m_key = key;
    }
    m_released.notify_all();
    return true;
}

bool KeyedMutex::isHeld() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

void Texture::FreeDeleter::operator()(std::uint8_t *p) const
{
    std::free(p);
}

Texture::~Texture()
{
    if (m_sharedId)
        detail::unregisterSharedTexture(m_sharedId);
}

std::uint8_t *Texture::plane(int slice, int plane) const
{
    if (slice < 0 || slice >= m_desc.arraySize || plane < 0 || !m_memory)
        return nullptr;
    std::uint8_t *base = m_memory.get() + m_slicePitch * std::size_t(slice);
    if (plane == 0)
        return base;
    if (plane == 1 && m_desc.format == Format::NV12)
        return base + std::size_t(m_rowPitch) * std::size_t(m_desc.height);
    return nullptr;
}

namespace detail {
namespace {

struct SharedTable {
    std::mutex mutex;
    std::uint64_t nextId = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<Texture>> textures;
};

SharedTable &sharedTable()
{
    // Never destroyed: textures may go away during static destruction.
    static SharedTable *table = new SharedTable;
    return *table;
}

} // namespace

std::uint64_t registerSharedTexture(const TexturePtr &texture)
{
    SharedTable &t = sharedTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    const std::uint64_t id = t.nextId++;
    t.textures.emplace(id, texture);
    return id;
}

void unregisterSharedTexture(std::uint64_t id)
{
    SharedTable &t = sharedTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.textures.erase(id);
}

TexturePtr lookUpSharedTexture(std::uint64_t id)
{
    SharedTable &t = sharedTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.textures.find(id);
    return it == t.textures.end() ? TexturePtr() : it->second.lock();
}

} // namespace detail
} // namespace velmarinth::platform::gpu
