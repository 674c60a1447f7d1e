/*
 * Holds either the latest mirror frame or the latest image, replacing one with the other under the
 * mutex. A store raises the flag and the counter before it emits the signal, so a directly
 * connected slot sees both updated.
 */
#include "media/FrameCapture.h"

namespace velmarinth::media {

FrameCapture::FrameCapture(QObject *parent) : QObject(parent) {}

FrameCapture::~FrameCapture() = default;

void FrameCapture::updateMirrorFrame(const MirrorFramePtr &frame)
{
    if (!frame || frame->size().isEmpty())
        return;
    MirrorFramePtr previous;
    // Declared outside the locked block so that the old pixels, if this was their last reference,
    // are freed after unlocking.
    QImage previousImage;
    {
        QMutexLocker lock(&m_mutex);
        previous = std::exchange(m_frame, frame);
        previousImage = std::exchange(m_image, QImage());
    }
    // The previous frame goes back to its pool here, outside the mutex.
    previous.reset();
    m_hasFrame.store(true);
    m_frameCount.fetch_add(1);
    emit frameUpdated();
}

MirrorFramePtr FrameCapture::latestMirrorFrame() const
{
    QMutexLocker lock(&m_mutex);
    return m_frame;
}

FrameCapture::Latest FrameCapture::latest() const
{
    QMutexLocker lock(&m_mutex);
    return m_frame ? Latest{m_frame, QImage()} : Latest{nullptr, m_image};
}

void FrameCapture::updateFrame(const QImage &image)
{
    if (image.isNull())
        return;
    // Copied before locking, so readers do not wait while the pixels are duplicated.
    const QImage copy = image.copy();
    MirrorFramePtr previous;
    {
        QMutexLocker lock(&m_mutex);
        m_image = copy;
        previous = std::exchange(m_frame, nullptr);
    }
    previous.reset();
    m_hasFrame.store(true);
    m_frameCount.fetch_add(1);
    emit frameUpdated();
}

QImage FrameCapture::currentFrame() const
{
    MirrorFramePtr frame;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_frame)
            return m_image.copy();
        // This reference keeps the frame alive if a writer replaces it before image() finishes.
        frame = m_frame;
    }
    return frame->image();
}

} // namespace velmarinth::media
