#pragma once
// The editor's live preview of a recording as it will be exported. It plays
// the screen recording, keeps a player for every camera segment file and one
// for the iPhone layer in step with it, and hands the latest frame of each
// layer with the current composite to its paint surface (CompositorView).
// The playhead reaches the viewer only through the frame callback, which a
// 33 ms poll calls when the position moved.
//
// Media files are opened only when they are regular files inside the
// recording's session folder: a FIFO, a device or a path leading out of the
// folder in a copied project is skipped like a missing file. A wallpaper
// image follows the same rule as in the exports (the session or the
// program's own backgrounds).
//
// Threads: GUI thread only. No QObject; everything runs on the GUI thread,
// frames from the media back end are queued there by the players.

#include "recording/edit/SmartProject.h"
#include "stage/PreviewPlayer.h"

#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QWidget;

namespace velmarinth::recording {
class SmartComposite;
}

namespace velmarinth::stage {

class CompositorView;

class CompositorPreview {
public:
    // Players come from `players` (makePreviewPlayer's when empty).
    explicit CompositorPreview(QWidget *host, PreviewPlayerFactory players = {});
    ~CompositorPreview();
    CompositorPreview(const CompositorPreview &) = delete;
    CompositorPreview &operator=(const CompositorPreview &) = delete;

    // Opens a recording and waits (at most 4 s, user input held back) until
    // its duration is known or it failed. A load never fails: an unreadable
    // file leaves a duration of 0 and the background only.
    void load(const QString &recordingPath, const QString &cameraPath, const recording::SmartComposite &composite);
    void updateComposite(const recording::SmartComposite &composite);
    std::shared_ptr<const recording::SmartComposite> composite() const;
    void setCameraSegments(const std::vector<recording::CameraSegmentFile> &segments);
    void setIphoneLayer(const QString &path, double offsetSec);
    void setAnnotationImage(const QImage &image);
    void setOnFrame(std::function<void(double)> onFrame);

    void play();
    void pause();
    void seek(double t);
    bool isPlaying() const;
    double duration() const;
    QSize videoSize() const;
    // True when the media back end found the recording unplayable (not a
    // video it can decode, cut short, or a picture too large to allocate).
    bool mediaFailed() const;

    // Host coordinates.
    QRectF videoRect() const;
    void setSelectionRect(const QRectF &rect, double radius, bool shown);
    void setSnapGuides(double x, double y);
    void setRegionChrome(const QRectF &rect, bool shown, int handleMask, bool dashed, double radius);

    // One decoded frame of the recording at t, by ffmpeg; null on failure.
    QImage renderStillFrame(double t) const;
    // The same for any recording; touches no preview, so a pool job may
    // call it (it waits for the ffmpeg child it starts).
    static QImage stillFrameOf(const QString &recordingPath, double t);

    // For tests and the owner's checks.
    CompositorView *view() const;
    // What the editing overlays show now, in host coordinates (guides -1
    // when none).
    struct Overlays {
        QRectF selectionRect;
        double selectionRadius = 0.0;
        bool selectionShown = false;
        QRectF regionRect;
        bool regionShown = false;
        int regionHandleMask = 0;
        bool regionDashed = false;
        double regionRadius = 0.0;
        double guideX = -1.0;
        double guideY = -1.0;
        QImage annotationImage;
    };
    Overlays overlays() const;
    int cameraSlotCount() const;
    int activeCamera() const;
    // The poll's work, also called by the 33 ms timer.
    void pollTick();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace velmarinth::stage
