#pragma once
// A private PulseAudio daemon for audio tests: null sinks and sources only
// (no sound card is needed), a native-protocol socket in a private 0700
// folder, anonymous access on that socket, no autospawn. Works as root and as
// a normal user. The process under test is pointed at it through
// PULSE_SERVER, so Qt Multimedia, parec and pactl all talk to this daemon.
// Output is measured on the sink's monitor with parec.
//
// Not thread-safe: use it from the test's main thread.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace velmarinth::test {

class PulseAudioServer {
public:
    PulseAudioServer();
    ~PulseAudioServer();

    // Before start: more null sinks or sources (the first sink and the first
    // source are the defaults).
    void addSink(const QString &name, int rate = 44100, int channels = 2);
    void addSource(const QString &name, int rate = 44100, int channels = 2);

    // Starts the daemon and waits until it answers. On failure `error` holds
    // the reason and the daemon's log.
    bool start(QString *error = nullptr);
    // Ends the daemon (TERM, then KILL); the socket path stays the same, so a
    // later start serves the same address.
    void stop();
    // Kills the daemon at once, as a crash would.
    void kill();
    // Leaves the daemon running until this process ends, when it goes with
    // it; its folder is removed after that. For tests whose process has seen
    // the daemon die and come back: Qt Multimedia's PulseAudio backend (Qt
    // 6.4) can then call into an audio sink it has already destroyed when
    // the daemon goes away under it, as stopping it at the end would do.
    void endWithProcess();
    bool isRunning() const;
    // Before start: whether clients may share memory with the daemon (the
    // default). Without it every block goes over the socket: the daemon's
    // memfd pool loses track of blocks under load ("non-registered memfd
    // ID") and a long capture must not depend on that; but Qt 6.4's
    // PulseAudio backend can then hang when an output comes back after
    // being removed, so tests of removed devices keep it on.
    void setSharedMemory(bool on) { m_sharedMemory = on; }
    // The daemon's process id (0 when not running), for measuring its CPU.
    qint64 daemonPid() const;

    QString serverAddress() const; // "unix:<socket>"
    QString defaultSink() const;
    QString defaultSource() const;
    QString monitorOf(const QString &sink) const { return sink + QStringLiteral(".monitor"); }

    // Points this process (and the children it starts later) at the daemon.
    // Call before anything in the process touches audio: Qt connects once.
    void exportToEnvironment() const;
    QProcessEnvironment clientEnvironment() const;

    // pactl against this daemon; returns the exit code.
    int pactl(const QStringList &args, QByteArray *output = nullptr) const;

    // The daemon's log so far (for failure messages).
    QString log() const;

private:
    bool m_sharedMemory = true;
    struct Device {
        QString name;
        int rate;
        int channels;
    };
    void startPacemaker();
    void stopPacemaker();

    QTemporaryDir m_dir;
    QList<Device> m_sinks;
    QList<Device> m_sources;
    std::unique_ptr<QProcess> m_daemon;
    // A client of the default sink's monitor that asks for 10 ms. A null
    // sink nobody asks anything of renders in two-second blocks, so a
    // recording started then waited up to two seconds for its first data.
    std::unique_ptr<QProcess> m_pacemaker;
};

// Records float32 interleaved PCM from a PulseAudio source (a sink's monitor)
// with parec.
class PulseRecorder {
public:
    explicit PulseRecorder(const PulseAudioServer &server);
    ~PulseRecorder();

    // Returns once parec delivers data (the recording has begun).
    bool start(const QString &source, int rate = 44100, int channels = 2, QString *error = nullptr);
    // Stops parec and returns everything recorded.
    QByteArray stop();
    // Data so far, without stopping.
    QByteArray takeSoFar();
    int channels() const { return m_channels; }
    int rate() const { return m_rate; }

private:
    const PulseAudioServer &m_server;
    QProcess m_proc;
    QByteArray m_data;
    int m_rate = 44100;
    int m_channels = 2;
};

} // namespace velmarinth::test
