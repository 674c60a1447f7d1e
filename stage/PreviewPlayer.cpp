/*
 * Plays a file through Qt Multimedia behind the PreviewPlayer interface. QMediaPlayer sends its
 * pictures to a video sink, whose signal passes them to the frame handler. Changes of length or
 * status call the media handler, which carries no data and leaves the facts to be read from the
 * getters.
 */
#include "stage/PreviewPlayer.h"

#include <QAudioOutput>
#include <QMediaMetaData>
#include <QMediaPlayer>
#include <QUrl>
#include <QVideoSink>

namespace velmarinth::stage {

PreviewPlayer::~PreviewPlayer() = default;

namespace {

class MediaPreviewPlayer final : public PreviewPlayer {
public:
    // The Qt objects are children of parent but the destructor deletes them too, so this player
    // has to be destroyed before parent.
    MediaPreviewPlayer(QObject *parent, bool withSound)
        : m_player(new QMediaPlayer(parent))
        , m_sink(new QVideoSink(parent))
        , m_audio(withSound ? new QAudioOutput(parent) : nullptr)
    {
        m_player->setVideoSink(m_sink);
        if (m_audio)
            m_player->setAudioOutput(m_audio);
        // The player is the context: frames delivered on a back-end thread
        // are queued to the GUI thread.
        QObject::connect(m_sink, &QVideoSink::videoFrameChanged, m_player, [this](const QVideoFrame &frame) {
            if (m_onFrame)
                m_onFrame(frame);
        });
        // Both signals are needed: mediaState() depends on status and length, and either can
        // change without the other.
        QObject::connect(m_player, &QMediaPlayer::durationChanged, m_player, [this] { mediaChanged(); });
        QObject::connect(m_player, &QMediaPlayer::mediaStatusChanged, m_player, [this] { mediaChanged(); });
    }

    ~MediaPreviewPlayer() override
    {
        // Handlers are cleared and signals cut before stop() and the empty source, which can
        // change status or length and would otherwise call out during destruction.
        m_onFrame = {};
        m_onMedia = {};
        QObject::disconnect(m_sink, nullptr, m_player, nullptr);
        QObject::disconnect(m_player, nullptr, m_player, nullptr);
        m_player->stop();
        m_player->setVideoSink(nullptr);
        m_player->setSource(QUrl());
        delete m_player;
        delete m_sink;
        delete m_audio;
    }

    void setSource(const QString &path) override
    {
        m_player->setSource(path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path));
    }
    QString source() const override { return m_player->source().toLocalFile(); }
    MediaState mediaState() const override
    {
        // NoMedia is tested first, so a player without a source reports Failed, not Loading. A
        // loaded file whose length is still 0 counts as Loading; at 5000 ms it is Ready.
        const QMediaPlayer::MediaStatus status = m_player->mediaStatus();
        if (status == QMediaPlayer::NoMedia || status == QMediaPlayer::InvalidMedia)
            return MediaState::Failed;
        return m_player->duration() > 0 ? MediaState::Ready : MediaState::Loading;
    }
    qint64 durationMs() const override { return m_player->duration(); }
    qint64 positionMs() const override { return m_player->position(); }
    bool isPlaying() const override { return m_player->playbackState() == QMediaPlayer::PlayingState; }
    void play() override { m_player->play(); }
    void pause() override { m_player->pause(); }
    void stop() override { m_player->stop(); }
    void setPositionMs(qint64 ms) override { m_player->setPosition(ms); }
    QSize resolution() const override
    {
        return m_player->metaData().value(QMediaMetaData::Resolution).toSize();
    }
    void setAudio(bool muted, double volume) override
    {
        // Without an audio output, mute and volume are dropped, not remembered.
        if (!m_audio)
            return;
        m_audio->setMuted(muted);
        m_audio->setVolume(float(volume));
    }
    void setFrameHandler(std::function<void(const QVideoFrame &)> handler) override
    {
        m_onFrame = std::move(handler);
    }
    void setMediaHandler(std::function<void()> handler) override { m_onMedia = std::move(handler); }

private:
    void mediaChanged()
    {
        if (m_onMedia)
            m_onMedia();
    }

    QMediaPlayer *m_player;
    QVideoSink *m_sink;
    QAudioOutput *m_audio;
    std::function<void(const QVideoFrame &)> m_onFrame;
    std::function<void()> m_onMedia;
};

} // namespace

std::unique_ptr<PreviewPlayer> makeMediaPreviewPlayer(QObject *parent, bool withSound)
{
    return std::make_unique<MediaPreviewPlayer>(parent, withSound);
}

} // namespace velmarinth::stage
