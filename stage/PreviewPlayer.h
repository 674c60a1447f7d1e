#pragma once
// The one seam between the compositor preview and a media player: a source,
// its duration and position, play/pause/seek, and decoded frames. The
// preview's screen, camera and iPhone players all come through it, so that
// tests can drive the preview with scripted players (positions and drift
// they choose) as well as with real ones.
//
// Threads: GUI thread only. The callbacks run on the GUI thread; a player
// never calls them from inside one of its own methods except setSource.

#include <QSize>
#include <QString>
#include <QVideoFrame>

#include <functional>
#include <memory>

class QObject;

namespace velmarinth::stage {

class PreviewPlayer {
public:
    enum class MediaState {
        Loading, // no duration known yet
        Ready,   // duration known
        Failed,  // no media, or media that cannot be played
    };

    virtual ~PreviewPlayer();

    // An empty path clears the source.
    virtual void setSource(const QString &path) = 0;
    virtual QString source() const = 0;
    virtual MediaState mediaState() const = 0;
    virtual qint64 durationMs() const = 0;
    virtual qint64 positionMs() const = 0;
    virtual bool isPlaying() const = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual void setPositionMs(qint64 ms) = 0;
    // The container's resolution, invalid when it names none.
    virtual QSize resolution() const = 0;
    // Only a player made with sound has any.
    virtual void setAudio(bool muted, double volume) = 0;

    // Each decoded frame.
    virtual void setFrameHandler(std::function<void(const QVideoFrame &)> handler) = 0;
    // The media state or the duration changed.
    virtual void setMediaHandler(std::function<void()> handler) = 0;
};

// Makes the players: `parent` owns nothing the preview does not free, it is
// the QObject the player's own objects hang from; `withSound` for the screen
// recording, the only layer that is heard.
using PreviewPlayerFactory = std::function<std::unique_ptr<PreviewPlayer>(QObject *parent, bool withSound)>;

// Players over Qt Multimedia's QMediaPlayer (the GStreamer back end here).
std::unique_ptr<PreviewPlayer> makeMediaPreviewPlayer(QObject *parent, bool withSound);

} // namespace velmarinth::stage
