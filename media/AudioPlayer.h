#pragma once
// Plays the phone's decoded audio (interleaved float32 PCM) on the default
// output: head-room gain times the sender's volume, a fade-in at the start,
// a soft knee against clipping, a bounded buffer, and a QAudioSink fed in
// push mode from a 3 ms timer once 150 ms are buffered (or, after a pause or
// at the end of a sound, once nothing new has come for 150 ms, so a short
// last sound is played, not kept). Sink errors re-create
// the sink a few times; when that keeps failing the player stops and reports
// it, and the next `configure` or `start` begins afresh.
//
// Threads: GUI thread only (decoded blocks arrive through a queued
// connection). `mutex` guards `buffer`, `prebuffering` and `samplesProcessed`.

#include "foundation/MonotonicClock.h"

#include <QAudio>
#include <QAudioFormat>
#include <QByteArray>
#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

class QAudioSink;
class QIODevice;
class QTimer;

namespace velmarinth {

// One block through the gain stage, in place: s = gain x sample, then the
// fade-in (i / N)^2 while the running position i is below N, then the soft
// knee above 0.85. `position` counts interleaved samples and advances.
void applyPlaybackGain(float *samples, qsizetype count, float gain, quint64 &position, quint64 fadeInSamples);

// The soft knee alone: identity up to 0.85, then a curve that reaches 1.0 at 2.0.
float softKnee(float s);

class AudioPlayer : public QObject {
    Q_OBJECT
public:
    static constexpr float kHeadroomGain = 0.65f;
    static constexpr int kDrainIntervalMs = 3;
    static constexpr int kPrebufferMs = 150;
    static constexpr int kMaxRecoveryAttempts = 5;
    static constexpr int kRecoveryDelayMs = 100;

    // Byte and sample sizes derived from the format (float32 PCM).
    struct Sizes {
        quint64 fadeInSamples = 0;
        int writeBlockBytes = 0;
        int maxBufferBytes = 0;
        int prebufferBytes = 0;
        int sinkBufferBytes = 0;
    };
    static Sizes sizesFor(int sampleRate, int channels);

    explicit AudioPlayer(QObject *parent = nullptr);
    ~AudioPlayer() override;

    // The clock that tells how long the stream has been quiet (tests drive
    // it; the steady clock otherwise).
    void setClock(MonotonicClock clock);

    void configure(int sampleRate, int channels);
    void start();
    void stop();
    void play(const QByteArray &pcm);
    void setVolume(float volume);
    float volume() const { return m_volumeLevel; }
    // Where the gain stage runs. By default a block goes through it as it
    // arrives, so a volume change is heard once the sound already queued has
    // played (the mirror's behaviour). With `atOutput` the queue holds the
    // samples as given and each write to the sink takes them through the
    // stage: a volume change or a mute reaches the very next write. Set it
    // before `start`.
    void setGainAtOutput(bool atOutput);
    bool gainAtOutput() const { return m_gainAtOutput; }
    bool isPlaying() const { return m_playing; }
    // Playback gave up after repeated sink failures; `start` or `configure`
    // tries again.
    bool isFailed() const { return m_failed; }

    // Observation for tests and diagnostics.
    int bufferedBytes() const;
    QByteArray bufferedData() const;
    bool isPrebuffering() const;
    int underruns() const { return m_underrunCount; }
    int recoveryAttemptCount() const { return m_recoveryAttempts; }
    bool hasSink() const { return m_sink != nullptr; }
    // Stopped sinks of every player still waiting out their grace time
    // before deletion (see AudioPlayer.cpp).
    static int sinksInGraceTime();
    Sizes sizes() const;

public slots:
    void onStateChanged(QAudio::State newState);

signals:
    void volumeChanged(float newVolume);
    void playbackError(QString message);
    void underrunDetected();

private:
    void drainTick();
    void createSink();
    void recoverSink();
    static bool isSinkFailure(QAudio::Error err);
    void handleSinkError(QAudio::Error err);
    void scheduleRecovery();
    void enterFailedState();
    // Stops the sink and retires it: deleted only after a grace time.
    void destroySink();

    QAudioFormat m_format;
    int m_sampleRate = 44100;
    int m_channels = 2;
    QAudioSink *m_sink = nullptr;
    // The sink owns its push device and deletes it when it fails; the
    // guarded pointer turns null then instead of dangling.
    QPointer<QIODevice> m_device;
    float m_volumeLevel = 1.0f;
    bool m_gainAtOutput = false;
    QByteArray m_outBlock; // drainTick's scratch block in the at-output mode
    bool m_playing = false;
    bool m_prebuffering = true;
    int m_underrunCount = 0;
    quint64 m_samplesProcessed = 0;
    quint64 m_fadeInSamples = 0;
    QByteArray m_buffer;
    int m_writeBlockBytes = 0;
    int m_maxBufferBytes = 0;
    QTimer *m_drainTimer = nullptr;
    int m_recoveryAttempts = 0;
    bool m_recoveryPending = false;
    bool m_failed = false;
    mutable QMutex m_mutex;
    QElapsedTimer m_firstDataTimer;
    bool m_firstDataSeen = false;
    MonotonicClock m_clock = steadyClock();
    qint64 m_lastDataMs = 0; // m_clock when play() last queued something; guarded by m_mutex
};

} // namespace velmarinth
