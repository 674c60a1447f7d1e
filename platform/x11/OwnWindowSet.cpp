/*
 * Keeps the program's windows in a short list, one entry per client id, guarded by a mutex. Each
 * real change of content raises a counter, so readers can hold on to a copy and fetch a new one
 * only when the number differs.
 */
#include "platform/x11/OwnWindowSet.h"

#include <algorithm>

namespace velmarinth::platform::x11 {

OwnWindowSet &OwnWindowSet::instance()
{
    // Never destroyed: pointer input may still read it while the process
    // ends.
    static auto *set = new OwnWindowSet;
    return *set;
}

void OwnWindowSet::insertOrUpdate(const OwnWindow &window)
{
    std::lock_guard lock(m_mutex);
    for (OwnWindow &entry : m_windows) {
        if (entry.client == window.client) {
            // An event that repeats known geometry leaves the counter alone, so readers' copies
            // stay valid.
            if (entry != window) {
                entry = window;
                ++m_generation;
            }
            return;
        }
    }
    m_windows.append(window);
    ++m_generation;
}

void OwnWindowSet::remove(quint64 client)
{
    std::lock_guard lock(m_mutex);
    const auto removed = m_windows.removeIf([client](const OwnWindow &w) { return w.client == client; });
    if (removed > 0)
        ++m_generation;
}

void OwnWindowSet::clear()
{
    std::lock_guard lock(m_mutex);
    if (!m_windows.isEmpty()) {
        m_windows.clear();
        ++m_generation;
    }
}

bool OwnWindowSet::containsFrame(quint64 frame) const
{
    std::lock_guard lock(m_mutex);
    // Zero is no window in X, so an entry whose frame was left at its default cannot match.
    return frame != 0
           && std::any_of(m_windows.cbegin(), m_windows.cend(), [frame](const OwnWindow &w) { return w.frame == frame; });
}

bool OwnWindowSet::containsClient(quint64 client) const
{
    std::lock_guard lock(m_mutex);
    return client != 0
           && std::any_of(m_windows.cbegin(), m_windows.cend(),
                          [client](const OwnWindow &w) { return w.client == client; });
}

QList<OwnWindow> OwnWindowSet::windows() const
{
    std::lock_guard lock(m_mutex);
    // Copying through iterators gives the caller storage of its own instead of sharing the list's
    // buffer beyond the lock.
    return QList<OwnWindow>(m_windows.cbegin(), m_windows.cend());
}

quint64 OwnWindowSet::generation() const
{
    std::lock_guard lock(m_mutex);
    return m_generation;
}

} // namespace velmarinth::platform::x11
