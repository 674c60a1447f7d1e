/*
 * Sets up a private environment for the program, launches it there and judges its state from
 * outside, through its log, its JSON files and its process id. prepare must succeed before any
 * start, because it puts the service and sound addresses into the environment that a launch
 * copies. The three public starts differ only in the sign-in mode they hand to launch, which lays
 * out settings and credential, and run then starts the process and waits for its log lines. A
 * program started directly is followed through QProcess, one handed on by a launcher through
 * /proc. The free functions at the end use ffmpeg and ffprobe for screenshots, test clips and
 * media facts.
 */
#include "tests/controller/ProgramRig.h"
#include "tests/support/Sanitizers.h"

#include "auth/Credentials.h"
#include "tests/support/ProcessSpace.h"
#include "tests/support/TestEnv.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <csignal>

namespace velmarinth::test {

bool ProgramRig::prepare(QString *error)
{
    m_lab = NetworkLab::withLan(QStringLiteral("198.18.0.2/24"), error);
    // The chain stops at the first step that fails, so later steps can't overwrite what that step
    // put in *error.
    if (!m_lab || !m_keyring.startBus(error) || !m_keyring.startKeyring(error))
        return false;
    if (!m_fake.start()) {
        *error = QStringLiteral("the fake web service did not start");
        return false;
    }
    // Set in the test's own environment: run() copies that when it builds the program's, so a
    // value set after the launch would not reach it.
    qputenv("VELMARINTH_BACKEND_URL", m_fake.baseUrl().toUtf8());
    // launch() asks the service for tokens by this same address, so the two must stay equal.
    m_fake.addAccount("kay@example.com", "alan-kay-1940");
    m_pulse = std::make_unique<PulseAudioServer>();
    if (!m_pulse->start(error))
        return false;
    m_pulse->exportToEnvironment();
    return true;
}

QString ProgramRig::dataDir() const
{
    return TestEnv::root() + QStringLiteral("/data/Velmarinth/Velmarinth");
}

QJsonValue ProgramRig::storedSetting(const QString &key) const
{
    QByteArray out;
    // The value is printed inside a one-element list because QJsonDocument holds only an object or
    // an array at the top. A stored true arrives as [true] and an absent key as [null]; at(0)
    // unwraps either. If the script fails there is no list, and at(0) gives Undefined instead of
    // null.
    runPython({QStringLiteral("-c"),
               QStringLiteral("import json,sys\nprint(json.dumps([json.load(open(sys.argv[1])).get(sys.argv[2])]))"),
               dataDir() + QStringLiteral("/settings.json"), key},
              &out);
    return QJsonDocument::fromJson(out.trimmed()).array().at(0);
}

QByteArray ProgramRig::log() const
{
    QFile f(dataDir() + QStringLiteral("/logs/airplay.log"));
    // A log that can't be opened reads as empty, so waitForLog can start polling before the
    // program has created it.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QJsonObject ProgramRig::waitForRecap(const QString &sessionsFolder,
                                     const std::function<bool(const QJsonArray &)> &done, int timeoutMs) const
{
    QJsonObject recap;
    QDeadlineTimer by(timeoutMs);
    do {
        recap = newestRecap(sessionsFolder);
        // With no recap yet the items are an empty array, so `done` has to cope with that. The
        // body runs before the deadline is checked, so even a timeout of 0 gives one read.
        if (done(recap.value("items").toArray()))
            return recap;
        QTest::qWait(300);
    } while (!by.hasExpired());
    return recap;
}

void ProgramRig::keepLog(const QString &fileName) const
{
    if (!qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        return;
    QFile copy(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QLatin1Char('/') + fileName);
    if (copy.open(QIODevice::WriteOnly))
        copy.write(log());
}

QJsonArray ProgramRig::usageEvents()
{
    QJsonArray bodies;
    // Each body goes in as a string that itself holds JSON, not as a nested object. The script
    // therefore parses twice: the outer array from stdin, then each body.
    for (const QJsonValue &r : m_fake.requestsTo(QStringLiteral("/api/v1/analytics/events")))
        bodies.append(r.toObject().value(QLatin1String("body")).toString());
    // Flattens batches into one list and copies the batch's device_id to each of its events: two
    // bodies with 2 and 1 events give three entries. A missing payload or time gets a default, but
    // a missing event_name raises, which ends the script with an error and yields an empty array
    // here.
    const QString script = QStringLiteral("import json, sys\n"
                                          "out = []\n"
                                          "for body in json.load(sys.stdin):\n"
                                          "    batch = json.loads(body)\n"
                                          "    for e in batch['events']:\n"
                                          "        out.append({'device': batch.get('device_id'), 'name': e['event_name'],\n"
                                          "                    'payload': e.get('payload', {}),\n"
                                          "                    'time': e.get('client_timestamp', '')})\n"
                                          "print(json.dumps(out))\n");
    QByteArray out;
    if (runPython({QStringLiteral("-c"), script}, &out, 60000, QJsonDocument(bodies).toJson()) != 0) {
        qWarning() << out;
        return {};
    }
    return QJsonDocument::fromJson(out).array();
}

QJsonObject ProgramRig::newestRecap(const QString &sessionsFolder) const
{
    QByteArray out;
    // A recap that can't be read or parsed is skipped, so one caught half-written is simply picked
    // up by a later poll. One with empty items is skipped too. The comparison is strict, so of two
    // files with the same time the first found stays. The result also carries the file's mtime.
    runPython({QStringLiteral("-c"),
               QStringLiteral("import json,sys,glob,os\n"
                              "best={}\n"
                              "for root in sys.argv[1:]:\n"
                              "  for p in glob.glob(os.path.join(root,'**','recap.json'),recursive=True):\n"
                              "    try:\n"
                              "      items=json.load(open(p)).get('items',[])\n"
                              "    except Exception:\n"
                              "      continue\n"
                              "    if items and (not best or os.path.getmtime(p)>best['mtime']):\n"
                              "      best={'path':p,'items':items,'mtime':os.path.getmtime(p)}\n"
                              "print(json.dumps(best))\n"),
               sessionsFolder, dataDir()},
              &out);
    return QJsonDocument::fromJson(out.trimmed()).object();
}

bool ProgramRig::waitForLog(const QString &text, int timeoutMs, int times) const
{
    QDeadlineTimer by(sanitizerBound(timeoutMs));
    do {
        // Counts over the whole log, not just lines added since the last call. To wait for an
        // event to happen again, pass times = 2; with 1 the earlier line satisfies it at once.
        if (QString::fromUtf8(log()).count(text) >= times)
            return true;
        QTest::qWait(50);
    } while (!by.hasExpired());
    return false;
}

bool ProgramRig::start(const QString &display, const QString &sessionsFolder, bool requirePin,
                       const QString &stderrPath)
{
    return launch(display, sessionsFolder, requirePin, stderrPath, SignIn::Stored);
}

bool ProgramRig::startSignedOut(const QString &display, const QString &sessionsFolder, const QString &stderrPath)
{
    return launch(display, sessionsFolder, false, stderrPath, SignIn::None);
}

bool ProgramRig::restart(const QString &display, const QString &stderrPath)
{
    // The empty folder and the false are placeholders: launch() returns for AsLeft before it reads
    // either.
    return launch(display, QString(), false, stderrPath, SignIn::AsLeft);
}

bool ProgramRig::launch(const QString &display, const QString &sessionsFolder, bool requirePin,
                        const QString &stderrPath, SignIn signIn)
{
    const bool signedIn = signIn != SignIn::None;
    // QFile doesn't create folders, so on a first start the settings could not be opened without
    // this.
    QDir().mkpath(dataDir());
    if (signIn == SignIn::AsLeft) {
        // run() recognises a start by lines in the log. Those of the previous run would satisfy it
        // before the new process had done anything.
        QFile::remove(dataDir() + QStringLiteral("/logs/airplay.log"));
        // Passing true makes a restart wait for the sign-in line as well, so the program must have
        // been left with a sign-in it can use.
        return run(display, stderrPath, true);
    }
    QFile settings(dataDir() + QStringLiteral("/settings.json"));
    // Truncating drops whatever an earlier run stored, so each start other than a restart begins
    // from exactly the keys below.
    if (!settings.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Update checks stay on loopback (refused at once).
    QJsonObject values {{QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")},
                        {QStringLiteral("require_pin"), requirePin},
                        {QStringLiteral("sessions_folder"), sessionsFolder}};
    if (!m_receiverName.isEmpty())
        values.insert(QStringLiteral("receiver_name"), m_receiverName);
    // Comes after the rig's own keys because insert replaces an existing one; that order is what
    // lets a test override them.
    for (auto it = m_extraSettings.constBegin(); it != m_extraSettings.constEnd(); ++it)
        values.insert(it.key(), it.value());
    settings.write(QJsonDocument(values).toJson());
    // Closing flushes the buffered JSON to disk before the program is started and reads it.
    settings.close();
    QFile::remove(dataDir() + QStringLiteral("/logs/airplay.log"));
    if (signIn == SignIn::Stored) {
        const QJsonObject issued = m_fake.command("tokens", {{"email", "kay@example.com"}});
        if (Auth::writeCredential("refresh_token", issued.value("refresh_token").toString().toUtf8())
            != Auth::CredentialStatus::Ok)
            return false;
    } else {
        // The keyring outlives a single run, so a token from an earlier start would otherwise
        // still be there for a signed-out one.
        Auth::deleteCredential("refresh_token");
    }
    return run(display, stderrPath, signedIn);
}

bool ProgramRig::run(const QString &display, const QString &stderrPath, bool signedIn)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Merged last, so a launcher's environment wins over the inherited values and even over
    // DISPLAY and the platform set above.
    env.insert(m_launchEnvironment);
    m_program.setProcessEnvironment(env);
    m_program.setStandardOutputFile(QProcess::nullDevice());
    m_program.setStandardErrorFile(stderrPath);
    // Forgets the process of an earlier run, so a failed start can't leave programPid() reporting
    // an old id.
    m_launchedPid = 0;
    bool started = false;
    if (m_launcher.isEmpty()) {
        m_program.start(TestEnv::binaryDir() + QStringLiteral("/app/velmarinth"), {});
        started = m_program.waitForStarted(30000);
    } else {
        // The launcher hands the program on and ends; the program keeps
        // the launcher's standard error.
        m_program.start(m_launcher.first(), m_launcher.mid(1));
        // The launcher has to end with code 0 before the search begins; its own process id is of
        // no use, since the program is a different process.
        started = m_program.waitForFinished(60000) && m_program.exitStatus() == QProcess::NormalExit
            && m_program.exitCode() == 0;
        if (started) {
            m_launchedPid = findLaunched(30000);
            started = m_launchedPid > 0;
            if (started)
                recordStartedProcess(pid_t(m_launchedPid), QFileInfo(m_executable).fileName());
        }
    }
    // The deadlines are generous on purpose: a sanitizer build starting on
    // a 2-core machine that also runs three other tests and builds has taken
    // longer than 30 s to initialise. A healthy start ends the wait at once.
    if (started && waitForLog(QStringLiteral("Velmarinth initialisation complete."), kStartMs)
        && (!signedIn || waitForLog(QStringLiteral("Auth state changed: 3"), kStartMs)))
        return true;
    QFile err(stderrPath);
    err.open(QIODevice::ReadOnly);
    qWarning().noquote() << "the program did not start: state" << m_program.state() << m_program.errorString()
                         << "exit" << m_program.exitCode() << "\nstderr:" << err.readAll().right(4000)
                         << "\nlog:" << log().right(4000);
    return false;
}

qint64 ProgramRig::findLaunched(int timeoutMs) const
{
    // The exe links in /proc name the resolved file, so symlinks in the given path have to be
    // resolved before comparing.
    const QString wanted = QFileInfo(m_executable).canonicalFilePath();
    QDeadlineTimer by(timeoutMs);
    do {
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool ok = false;
            const qint64 pid = entry.toLongLong(&ok);
            // Entries such as "self" or "sys" are not numbers and leave ok false; only process
            // folders are compared.
            if (ok && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == wanted)
                return pid;
        }
        QTest::qWait(50);
    } while (!by.hasExpired());
    return 0;
}

qint64 ProgramRig::programPid() const
{
    if (m_launcher.isEmpty())
        return m_program.state() == QProcess::NotRunning ? 0 : m_program.processId();
    return m_launchedPid;
}

bool ProgramRig::waitForExit(int timeoutMs)
{
    // The state is checked first because waitForFinished returns false for a process that has
    // already ended.
    if (m_launcher.isEmpty())
        return m_program.state() == QProcess::NotRunning || m_program.waitForFinished(timeoutMs);
    // A launched program is not this process's child: the process space's
    // init reaps it, and its /proc entry goes then.
    QDeadlineTimer by(timeoutMs);
    while (m_launchedPid > 0 && QFileInfo::exists(QStringLiteral("/proc/%1").arg(m_launchedPid))) {
        if (by.hasExpired())
            return false;
        QTest::qWait(50);
    }
    // Cleared once the process is gone: the system may reuse the number, and a later kill() must
    // not hit a stranger.
    m_launchedPid = 0;
    return true;
}

bool ProgramRig::stop()
{
    const qint64 pid = programPid();
    // A directly started program that ended by itself before this call makes stop() return false,
    // so an early exit isn't taken for a normal stop.
    if (pid <= 0)
        return false;
    ::kill(pid_t(pid), SIGTERM);
    if (!waitForExit(kStopMs)) {
        kill();
        return false;
    }
    // A launched program's exit code went to the init that reaped it: its
    // log's last line tells a normal end.
    if (!m_launcher.isEmpty())
        return log().contains("VelmarinthApp stopped.");
    // Dying from the signal itself counts as a crash exit to QProcess, so true requires the
    // program to handle SIGTERM and return 0.
    return m_program.exitStatus() == QProcess::NormalExit && m_program.exitCode() == 0;
}

void ProgramRig::kill()
{
    if (!m_launcher.isEmpty()) {
        // The guard matters: the system call with a pid of 0 would signal the test's own process
        // group.
        if (m_launchedPid > 0) {
            ::kill(pid_t(m_launchedPid), SIGKILL);
            waitForExit(5000);
        }
        return;
    }
    if (m_program.state() != QProcess::NotRunning) {
        m_program.kill();
        m_program.waitForFinished(5000);
    }
}

QImage grabScreen(const QString &display, const QSize &size, const QString &png, const QString &keepAs)
{
    QByteArray output;
    if (runProcess(QStringLiteral("ffmpeg"),
                   {"-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                    QStringLiteral("%1x%2").arg(size.width()).arg(size.height()), "-i", display, "-frames:v", "1",
                    png},
                   &output, 30000)
        != 0)
        qWarning() << "ffmpeg:" << output;
    QImage shot(png);
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        shot.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QLatin1Char('/') + keepAs + QStringLiteral(".png"));
    // One fixed pixel format, whatever the PNG decoded to. If it could not be read, the result is
    // a null image.
    return shot.convertToFormat(QImage::Format_RGB32);
}

bool encodePhoneClip(const QString &source, int frames, const QString &path, QByteArray *output)
{
    // Without B-frames the pictures are stored in the order they are shown. The length follows
    // from the source's rate: 50 frames at r=10 make 5 seconds. The "file:" prefix keeps ffmpeg
    // from reading a colon in the path as a protocol.
    return runProcess(QStringLiteral("ffmpeg"),
                      {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v",
                       QString::number(frames), "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "10",
                       "-pix_fmt", "yuv420p", QStringLiteral("file:") + path},
                      output, 300000)
        == 0;
}

MediaProbe probeMedia(const QString &path)
{
    QByteArray output;
    MediaProbe result;
    if (runProcess(QStringLiteral("ffprobe"),
                   {"-v", "error", "-show_entries", "stream=codec_type,codec_name,avg_frame_rate,duration:format=duration",
                    "-of", "json", QStringLiteral("file:") + path},
                   &output, 60000)
        != 0)
        return result;
    const QJsonObject doc = QJsonDocument::fromJson(output).object();
    QStringList video, audio;
    for (const QJsonValue &stream : doc.value("streams").toArray()) {
        const QJsonObject o = stream.toObject();
        if (o.value("codec_type").toString() == QLatin1String("video")) {
            video << o.value("codec_name").toString();
            // A stream that reports no duration gives 0 here, not the initial -1. With several
            // video streams the last one's duration stays.
            result.videoDuration = o.value("duration").toString().toDouble();
            const QStringList rate = o.value("avg_frame_rate").toString().split(QLatin1Char('/'));
            // The rate comes as a fraction: "30000/1001" gives about 29.97. A "0/0" fails the
            // check on the divisor and leaves fps as it was.
            if (rate.size() == 2 && rate.at(1).toDouble() > 0)
                result.fps = rate.at(0).toDouble() / rate.at(1).toDouble();
        } else {
            // Whatever isn't video lands here, so a subtitle or data stream would be listed among
            // the audio codecs.
            audio << o.value("codec_name").toString();
        }
    }
    result.codecs = video + audio;
    result.duration = doc.value("format").toObject().value("duration").toString().toDouble();
    return result;
}

} // namespace velmarinth::test
