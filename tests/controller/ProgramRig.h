#pragma once
// The real program as the end-to-end tests run it: in a private network
// namespace with a LAN address for discovery to advertise on, with a private
// D-Bus and keyring, the fake web service holding one account (the program
// starts signed in through it) and its own PulseAudio daemon. The program
// runs on an X display the test brings, with the test's private HOME, and
// logs to its data folder there. Everything runs on the test's thread.

#include "tests/support/FakeService.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/netns/NetworkLab.h"

#include <QByteArray>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>

#include <memory>

namespace velmarinth::test {

class ProgramRig {
public:
    // The network, bus, keyring, web service and sound server; false with
    // *error when one of them does not come up.
    bool prepare(QString *error);

    // Writes settings.json (update checks kept on loopback, the PIN mode,
    // the sessions folder), stores a fresh refresh token in the keyring and
    // starts the program on `display`, its standard error going to
    // `stderrPath`. True once it has initialised and signed in; otherwise
    // the reasons are logged and the program may still be running.
    bool start(const QString &display, const QString &sessionsFolder, bool requirePin, const QString &stderrPath);
    // Before start: a receiver name of the user's own in settings.json.
    void setReceiverName(const QString &name) { m_receiverName = name; }
    // Before start: further keys of settings.json (they win over the rig's
    // own, e.g. an update feed and its key on the test's loopback server).
    void setExtraSettings(const QJsonObject &values) { m_extraSettings = values; }
    // The same without a stored sign-in: true once the program has
    // initialised (it opens signed out).
    bool startSignedOut(const QString &display, const QString &sessionsFolder, const QString &stderrPath);
    // A later start of a program that ran before: its settings.json and
    // keyring are left as it stored them. True once it has initialised.
    bool restart(const QString &display, const QString &stderrPath);
    // Before start: the program is started the way a desktop starts it, by
    // running `command` (`gio launch` of an installed menu entry), which
    // hands it on and ends; the program is then the process running
    // `executable`. `environment` is added to the program's own. Without
    // it the build tree's program is started directly.
    void setLauncher(const QStringList &command, const QString &executable, const QProcessEnvironment &environment)
    {
        m_launcher = command;
        m_executable = executable;
        m_launchEnvironment = environment;
    }
    // The program's process id while it runs (0 when none is known).
    qint64 programPid() const;
    // Whether the program has ended, waited for up to `timeoutMs`.
    bool waitForExit(int timeoutMs);
    // How long a start may take to initialise (and then to sign in), and a
    // stop to exit: bounds for a starved sanitizer build, not expectations.
    static constexpr int kStartMs = 120000;
    static constexpr int kStopMs = 60000;

    // SIGTERM, as a desktop's log-out sends it: true on a normal exit with
    // code 0 within kStopMs; a program still running then is killed.
    bool stop();
    // Kills a program still running (a test that failed half-way).
    void kill();

    QProcess &process() { return m_program; }
    FakeService &service() { return m_fake; }
    PulseAudioServer &pulse() { return *m_pulse; }
    // The private network (after prepare): Avahi there, avahi-browse.
    NetworkLab &lab() { return *m_lab; }
    QString dataDir() const;
    // A key of the program's settings.json as Python's json reads it (null
    // when absent): an outside reader of what the program stored.
    QJsonValue storedSetting(const QString &key) const;
    // The program's own log, as written so far.
    QByteArray log() const;
    // With VELMARINTH_GUI_SHOTS set, a copy of the log there as `fileName`,
    // for reading after the test's temporary folders are gone.
    void keepLog(const QString &fileName) const;
    // The usage events the fake web service received, in the order sent,
    // as Python's json reads the batches: {"device", "name", "payload",
    // "time"} each.
    QJsonArray usageEvents();
    // The newest recap.json holding items under `sessionsFolder` or the
    // data folder, as Python's json reads it: {"path", "items"} (empty when
    // there is none yet).
    QJsonObject newestRecap(const QString &sessionsFolder) const;
    // The newest recap, read every 300 ms until `done` accepts its items or
    // `timeoutMs` have passed: the last one read either way.
    QJsonObject waitForRecap(const QString &sessionsFolder, const std::function<bool(const QJsonArray &)> &done,
                             int timeoutMs) const;
    // Whether the log holds `text` at least `times` times within the time
    // (twice that in a sanitizer build).
    bool waitForLog(const QString &text, int timeoutMs = 30000, int times = 1) const;

private:
    enum class SignIn { Stored, None, AsLeft };
    bool launch(const QString &display, const QString &sessionsFolder, bool requirePin, const QString &stderrPath,
                SignIn signIn);
    bool run(const QString &display, const QString &stderrPath, bool signedIn);
    // Finds the launched program's process among this test's processes.
    qint64 findLaunched(int timeoutMs) const;
    KeyringSession m_keyring;
    FakeService m_fake;
    std::unique_ptr<NetworkLab> m_lab;
    std::unique_ptr<PulseAudioServer> m_pulse;
    QProcess m_program;
    QString m_receiverName;
    QJsonObject m_extraSettings;
    QStringList m_launcher;
    QString m_executable;
    QProcessEnvironment m_launchEnvironment;
    qint64 m_launchedPid = 0;
};

// ffprobe's view of a file the program wrote: the codecs (video streams'
// first), the container's duration, the video stream's duration and its
// average frame rate; durations -1 and no codecs when ffprobe fails.
struct MediaProbe {
    QStringList codecs;
    double duration = -1;
    double videoDuration = -1;
    double fps = 0;
};
MediaProbe probeMedia(const QString &path);

// A screenshot of the whole `size` of `display` through ffmpeg's x11grab,
// saved as `png`, without the pointer. With VELMARINTH_GUI_SHOTS set it is
// also kept there as `keepAs`.png.
QImage grabScreen(const QString &display, const QSize &size, const QString &png, const QString &keepAs);

// The scripted phone's picture: `frames` frames of the lavfi `source` (its
// size and rate in it, e.g. "color=c=0x20B050:s=720x1560:r=10") as an H.264
// stream with a key frame every ten frames, written to `path`. False with
// ffmpeg's words in *output when it fails.
bool encodePhoneClip(const QString &source, int frames, const QString &path, QByteArray *output);

} // namespace velmarinth::test
