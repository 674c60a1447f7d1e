#pragma once
// The latest mirror frame, for everyone who needs a still on demand
// (screenshots, snapshots, click tracking, AI actions, the mirror recorder).
//
// The owner stores every decoded frame (updateMirrorFrame); readers take a
// picture with currentFrame at any moment. The holder never decodes or
// converts: it shares the frame and, when asked, returns its pixels (a read-
// back of a texture frame happens outside the holder's mutex, so a slow
// read-back never blocks the writer).
//
// Threads: writers run on the GUI thread; readers on any thread. The mutex
// guards the stored image and frame; frameCount is atomic; hasFrame is set
// once and never cleared. frameUpdated is emitted on the storing thread.

#include "media/MirrorFrame.h"

#include <QImage>
#include <QMutex>
#include <QObject>

#include <atomic>
#include <cstdint>

namespace velmarinth::media {

class FrameCapture : public QObject {
    Q_OBJECT
public:
    explicit FrameCapture(QObject *parent = nullptr);
    ~FrameCapture() override;

    // Stores the frame (shared, not copied); a null frame or one of empty
    // size is ignored.
    void updateMirrorFrame(const MirrorFramePtr &frame);
    // Stores a deep copy of the image; a null image is ignored.
    void updateFrame(const QImage &image);

    // The latest picture, independent of the holder (later updates do not
    // change it). Null before the first frame, or when a texture frame stays
    // busy for the read-back's wait.
    QImage currentFrame() const;
    // The latest mirror frame itself (shared); null before the first one or
    // when the latest picture came through updateFrame.
    MirrorFramePtr latestMirrorFrame() const;
    // The latest picture as stored, for a reader that turns it into pixels
    // on a thread of its own: the mirror frame, or else the image (shared;
    // it is never changed in place). Both empty before the first frame.
    struct Latest {
        MirrorFramePtr frame;
        QImage image;
    };
    Latest latest() const;
    bool hasFrame() const { return m_hasFrame.load(); }
    std::uint64_t frameCount() const { return m_frameCount.load(); }

signals:
    void frameUpdated();

private:
    mutable QMutex m_mutex;
    QImage m_image;
    MirrorFramePtr m_frame;
    std::atomic<std::uint64_t> m_frameCount {0};
    std::atomic<bool> m_hasFrame {false};
};

} // namespace velmarinth::media
