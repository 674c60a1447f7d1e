#pragma once
// A room for echo tests on the private PulseAudio daemon, and a far end
// that talks into it. The daemon has the sinks "speakers" and "room" and a
// microphone over the room's monitor; the room carries what the speakers
// play back into the microphone 30 ms later at half volume.
//
// PacedFarEnd plays a signal through the program's own player in real time
// the way the mirror session does: one 352-frame packet of decoded audio
// about every 8 ms, each also handed to the echo canceller as the
// reference, at the player's level. Both belong to the GUI thread.

#include "media/AudioPlayer.h"
#include "recording/presenter/EchoCanceller.h"
#include "tests/support/PulseAudioServer.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QTimer>
#include <QVector>

#include <algorithm>

namespace velmarinth::test {

class EchoRoom {
public:
    explicit EchoRoom(const PulseAudioServer &pulse)
        : m_pulse(pulse)
        , m_listener(pulse)
    {
    }
    ~EchoRoom()
    {
        if (!m_module.isEmpty())
            m_pulse.pactl({QStringLiteral("unload-module"), m_module});
    }
    EchoRoom(const EchoRoom &) = delete;
    EchoRoom &operator=(const EchoRoom &) = delete;

    bool open(int rate, QString *error)
    {
        QByteArray module;
        if (m_pulse.pactl({QStringLiteral("load-module"), QStringLiteral("module-loopback"),
                           QStringLiteral("source=speakers.monitor"), QStringLiteral("sink=room"),
                           QStringLiteral("latency_msec=30"), QStringLiteral("source_dont_move=true"),
                           QStringLiteral("sink_dont_move=true")},
                          &module)
            != 0) {
            *error = QStringLiteral("module-loopback did not load");
            return false;
        }
        m_module = QString::fromLatin1(module.trimmed());
        // The room gives back about half of what the speakers play.
        QByteArray inputs;
        m_pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")}, &inputs);
        QString loopbackInput;
        for (const QByteArray &line : inputs.split('\n')) {
            if (line.contains("module-loopback"))
                loopbackInput = QString::fromLatin1(line.split('\t').value(0));
        }
        if (loopbackInput.isEmpty()
            || m_pulse.pactl({QStringLiteral("set-sink-input-volume"), loopbackInput, QStringLiteral("50%")}) != 0) {
            *error = QStringLiteral("the loopback's volume could not be set: ") + QString::fromLatin1(inputs);
            return false;
        }
        // A null sink renders in blocks as long as its clients allow, up to
        // seconds; a room answers at once. A low-latency listener on the
        // room keeps its blocks short, and a suspend and resume starts them
        // now.
        if (!m_listener.start(QStringLiteral("room.monitor"), rate, 1, error))
            return false;
        m_pulse.pactl({QStringLiteral("suspend-sink"), QStringLiteral("room"), QStringLiteral("1")});
        m_pulse.pactl({QStringLiteral("suspend-sink"), QStringLiteral("room"), QStringLiteral("0")});
        return true;
    }

private:
    const PulseAudioServer &m_pulse;
    PulseRecorder m_listener;
    QString m_module;
};

class PacedFarEnd {
public:
    static constexpr int kChannels = 2;
    static constexpr int kPacketFrames = 352;

    // `far` is mono at `rate`; the player is configured for stereo at it.
    PacedFarEnd(AudioPlayer &player, EchoCanceller *echo, const QVector<float> &far, int rate)
        : m_player(player)
        , m_echo(echo)
        , m_far(far)
        , m_rate(rate)
    {
        m_clock.start();
        QObject::connect(&m_pace, &QTimer::timeout, &m_pace, [this] { tick(); });
        m_pace.setTimerType(Qt::PreciseTimer);
        m_pace.start(4);
    }

    qint64 elapsedMs() const { return m_clock.elapsed(); }
    void stop() { m_pace.stop(); }

private:
    void tick()
    {
        const qsizetype due = std::min<qsizetype>(m_far.size(), m_clock.elapsed() * m_rate / 1000);
        while (m_sent + kPacketFrames <= due) {
            QByteArray packet(kPacketFrames * kChannels * qsizetype(sizeof(float)), Qt::Uninitialized);
            QByteArray reference(packet.size(), Qt::Uninitialized);
            auto *out = reinterpret_cast<float *>(packet.data());
            auto *ref = reinterpret_cast<float *>(reference.data());
            const float level = m_player.volume() * AudioPlayer::kHeadroomGain;
            for (int i = 0; i < kPacketFrames; ++i) {
                for (int c = 0; c < kChannels; ++c) {
                    out[i * kChannels + c] = m_far[m_sent + i];
                    ref[i * kChannels + c] = m_far[m_sent + i] * level;
                }
            }
            m_player.play(packet);
            if (m_echo)
                m_echo->feedPlayback(reference, kChannels, m_rate);
            m_sent += kPacketFrames;
        }
    }

    AudioPlayer &m_player;
    EchoCanceller *m_echo;
    const QVector<float> &m_far;
    const int m_rate;
    qsizetype m_sent = 0;
    QElapsedTimer m_clock;
    QTimer m_pace;
};

} // namespace velmarinth::test
