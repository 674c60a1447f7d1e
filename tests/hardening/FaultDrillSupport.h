#pragma once
// Shared by the fault drills: the sessions folder a drill starts from (one
// earlier session with its recording, an earlier export, an earlier recap
// deck and an earlier project), fingerprints of every file in it, the
// drill runner started in a process group of its own, and what the program
// does at its next start (the partial files of killed exports removed,
// those in the sessions folder and those the program's record lists, the
// killed takes finished, the library listed).

#include "recording/archive/SessionArchive.h"
#include "recording/capture/DesktopTakeFinalizer.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/edit/ProjectFile.h"
#include "recording/export/ExportOutputFile.h"
#include "tests/hardening/DrillProject.h"
#include "tests/support/TestEnv.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace velmarinth::test::drills {

inline const QString kEarlierId = QStringLiteral("20250101_120000");

inline QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool putFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size() && f.flush();
}

// Relative path → SHA-256 of every regular file under `root`.
inline QMap<QString, QByteArray> fingerprints(const QString &root)
{
    QMap<QString, QByteArray> prints;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        prints.insert(QDir(root).relativeFilePath(path),
                      QCryptographicHash::hash(fileBytes(path), QCryptographicHash::Sha256));
    }
    return prints;
}

// Files under `root` that only a job in progress has any business leaving:
// partial exports, a take's intermediate files, a temporary file of an
// atomic save.
inline QStringList temporaryFiles(const QString &root)
{
    static const QRegularExpression temporary(QStringLiteral(
        "(^\\..*\\.part(\\..*)?$)|(^_video_only\\.mp4$)|(^_video_noaudio\\.mp4$)|(^_system\\.pcm$)|(^_mic\\.pcm$)"
        "|(^_take\\.json$)|(\\.json\\.[A-Za-z0-9]{6}$)|(\\.tmp$)"));
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (temporary.match(QFileInfo(path).fileName()).hasMatch())
            found << QDir(root).relativeFilePath(path);
    }
    return found;
}

struct Fixture {
    QString root;    // the sessions folder
    QString earlier; // the earlier session's folder
    QByteArray projectTexts[2];
};

// A 2-second clip with a tone, made by ffmpeg's test sources.
inline bool makeClip(const QString &path, const QString &size = QStringLiteral("640x360"), int seconds = 2)
{
    QByteArray out;
    const int rc = runProcess(
        QStringLiteral("ffmpeg"),
        {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         QStringLiteral("testsrc2=s=%1:r=30:d=%2").arg(size).arg(seconds), "-f", "lavfi", "-i",
         QStringLiteral("sine=f=440:d=%1:sample_rate=44100").arg(seconds), "-c:v", "libx264", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-shortest", path},
        &out, 60000);
    if (rc != 0)
        qWarning().noquote() << out;
    return rc == 0;
}

// The sessions folder at `root`: one earlier session with the clip as its
// recording, an earlier edited export, recap deck and project.
inline bool makeFixture(const QString &root, const QString &clip, const QString &earlierExport, Fixture &fixture)
{
    fixture.root = root;
    fixture.earlier = QDir(root).filePath(kEarlierId);
    if (!QDir().mkpath(fixture.earlier))
        return false;
    const QString recording = QDir(fixture.earlier).filePath(QStringLiteral("recording.mp4"));
    const QByteArray session = QStringLiteral(R"({"session_id": "%1", "start_time": "2025-01-01T12:00:00.000Z",
 "end_time": "2025-01-01T12:00:02.000Z", "duration": 2.0, "mp4_path": "%2", "source": "mirror"})")
                                   .arg(kEarlierId, recording)
                                   .toUtf8();
    for (int i = 0; i < 2; ++i)
        fixture.projectTexts[i] = recording::projectJsonText(drillProject(i));
    return QFile::copy(clip, recording) && QFile::copy(earlierExport, QDir(fixture.earlier).filePath("recording_edited.mp4"))
        && putFile(QDir(fixture.earlier).filePath("session.json"), session)
        && putFile(QDir(fixture.earlier).filePath("recap.pptx"), QByteArray("PK earlier deck ") + QByteArray(4096, 'd'))
        && recording::saveProject(fixture.earlier, drillProject(0))
        && fileBytes(QDir(fixture.earlier).filePath("project.json")) == fixture.projectTexts[0];
}

// What the program does with the sessions folder when it starts again.
struct NextStart {
    QStringList partialsRemoved;
    QStringList takesFinished;
    QList<recording::SessionInfo> library;
    bool lists(const QString &id) const
    {
        for (const recording::SessionInfo &info : library)
            if (info.id == id)
                return true;
        return false;
    }
};

inline NextStart startAgain(const QString &root)
{
    NextStart next;
    const QDateTime startedAt = QDateTime::currentDateTimeUtc();
    next.partialsRemoved = recording::removeLeftoverPartialFiles(root, startedAt);
    next.partialsRemoved += recording::removeRecordedPartialFiles(startedAt);
    next.takesFinished = recording::SessionRecorder::recoverInterruptedTakes(root);
    next.takesFinished += recording::recoverInterruptedDesktopTakes(root);
    recording::SessionArchive archive(root);
    next.library = archive.list();
    return next;
}

// Take folders under `root` other than the earlier session's.
inline QStringList newFolders(const QString &root)
{
    QStringList names = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    names.removeAll(kEarlierId);
    return names;
}

inline QString runnerPath()
{
    return QDir(TestEnv::binaryDir()).filePath(QStringLiteral("tests/hardening/drill_runner"));
}

// The drill runner in a process group of its own (its pid), so that what it
// leaves running can be found and ended.
class Runner {
public:
    Runner() = default;
    ~Runner() { endGroup(); }

    bool start(const QStringList &args, const QProcessEnvironment &env)
    {
        m_process.setProgram(runnerPath());
        m_process.setArguments(args);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
        m_process.start();
        if (!m_process.waitForStarted(30000))
            return false;
        m_group = pid_t(m_process.processId());
        return true;
    }

    // Reads output until a line starts with one of `words` or the runner
    // ends; the line found, or empty.
    QString waitFor(const QStringList &words, int hangGuardMs = 240000)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                m_lines << line;
                for (const QString &word : words)
                    if (line == word || line.startsWith(word + QLatin1Char(' ')))
                        return line;
            }
            if (m_process.state() == QProcess::NotRunning || timer.elapsed() > hangGuardMs)
                return {};
            m_process.waitForReadyRead(100);
        }
    }

    void kill9()
    {
        ::kill(m_group, SIGKILL);
        m_process.waitForFinished(30000);
    }

    bool waitForExit(int hangGuardMs = 240000)
    {
        const bool done = m_process.waitForFinished(hangGuardMs);
        while (m_process.canReadLine())
            m_lines << QString::fromUtf8(m_process.readLine()).trimmed();
        return done;
    }

    // Processes of the runner's group still alive (its children outlive
    // it when nothing ends them with it), after a short grace.
    bool groupOutlived()
    {
        if (m_group <= 0)
            return false;
        for (int i = 0; i < 50; ++i) {
            if (::kill(-m_group, 0) != 0)
                return false;
            QThread::msleep(100);
        }
        return true;
    }

    void endGroup()
    {
        // Only while the group lives: its number is then still ours.
        if (m_group > 0 && ::kill(-m_group, 0) == 0)
            ::kill(-m_group, SIGKILL);
        if (m_process.state() != QProcess::NotRunning)
            m_process.waitForFinished(10000);
        m_group = -1;
    }

    QStringList lines() const { return m_lines; }
    // What the runner wrote to stderr so far (kept: a message built for a
    // check that passes reads it too).
    QString errors()
    {
        m_errors += QString::fromUtf8(m_process.readAllStandardError());
        return m_errors.right(3000);
    }
    int exitCode() const { return m_process.exitCode(); }

private:
    QProcess m_process;
    pid_t m_group = -1;
    QStringList m_lines;
    QString m_errors;
};

} // namespace velmarinth::test::drills
