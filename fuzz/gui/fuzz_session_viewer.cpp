// A session folder opened in the viewer, from any bytes: its session.json,
// project.json, recap.json, clicks.json and recording, beside the traps of
// a folder from someone else (links out, a FIFO, a folder named like a
// picture; see SessionFolderFixture). The real viewer widget loads the
// folder (finding the recording, reading the sidecars, mounting the
// project or the plain recording) and unloads it.
//
// Invariants: showing never writes (the session folder and everything
// outside it keep their names, kinds and bytes); nothing outside the
// sessions root is opened (inotify watches the outside folder); the
// recording found is a regular file inside the session or nothing, and a
// FIFO or link never counts; the durations shown are finite and not
// negative; every snapshot picture lies inside the root; a mounted project
// was asked for by session.json; the click ticks are finite.
//
// Input: a flags byte (bits 0-1: recording absent, from the input, a real
// video, or a link to one outside; bit 2: recording.mp4 is a FIFO; bit 3:
// project.json is a link out), then records: session.json, project.json,
// recap.json, clicks.json and the recording's bytes.

#include "fuzz/archive/SessionFolderFixture.h"
#include "fuzz/support/FuzzSupport.h"
#include "gui/SessionViewer.h"
#include "gui/TimelineBar.h"

#include <QApplication>
#include <QThreadPool>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

using namespace velmarinth;

namespace {

fuzz::SessionFolderFixture *g_folder = nullptr;
SessionViewer *g_viewer = nullptr;
QByteArray g_video;
int g_watch = -1;

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Whether anything opened or read a file in the outside folder since the
// last call; `report` names what.
bool outsideTouched(bool report = false)
{
    bool touched = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(g_watch, buffer, sizeof buffer);
        if (n <= 0)
            break;
        touched = true;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (report)
                std::fprintf(stderr, "outside touched: mask %x name %s\n", event->mask, event->len ? event->name : "");
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    return touched;
}

void settle()
{
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    fuzz::deletePending();
}

void resetFolder()
{
    for (const char *name : {"session.json", "project.json", "recap.json", "clicks.json", "recording.mp4"}) {
        g_folder->remove(QString::fromLatin1(name));
        ::unlink(QFile::encodeName(g_folder->session() + QLatin1Char('/') + QLatin1String(name)).constData());
    }
    QDir(g_folder->session() + QStringLiteral("/.editor-cache")).removeRecursively();
}

void link(const QString &target, const QString &name)
{
    FUZZ_CHECK(QFile::link(target, g_folder->session() + QLatin1Char('/') + name));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // No tool may run: a waveform or strip job would write the editor cache,
    // which is a cache, not showing; without ffmpeg they make nothing.
    qputenv("PATH", "/nonexistent-velmarinth-fuzz");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "velmarinth-fuzz";
    static char *argv[] = {name, nullptr};
    // The viewer is a widget: the application has to be a QApplication, made
    // before the shared set-up makes its own.
    new QApplication(argc, argv);
    fuzz::setUpProcess(true);
    g_folder = new fuzz::SessionFolderFixture;
    // A real take outside the root for a link to lead to, and the same bytes
    // for a recording inside.
    const QString seed = QStringLiteral(VELMARINTH_FUZZ_VIDEO_SEED);
    g_video = fileBytes(seed);
    QFile outside(g_folder->outside() + QStringLiteral("/take.mp4"));
    FUZZ_CHECK(outside.open(QIODevice::WriteOnly) && outside.write(g_video) == g_video.size());
    outside.close();
    g_watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    FUZZ_CHECK(g_watch >= 0);
    FUZZ_CHECK(::inotify_add_watch(g_watch, QFile::encodeName(g_folder->outside()).constData(),
                                   IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CREATE | IN_DELETE)
               >= 0);
    // The watch sees a read of the outside folder (else the check below
    // would pass whatever the viewer did).
    FUZZ_CHECK(fileBytes(g_folder->outside() + QStringLiteral("/take.mp4")) == g_video);
    FUZZ_CHECK(outsideTouched());
    g_viewer = new SessionViewer;
    g_viewer->resize(900, 600);
    g_viewer->show();
    settle();
    outsideTouched();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    const uint8_t flags = in.u8();
    const QByteArray session = in.record();
    const QByteArray project = in.record();
    const QByteArray recap = in.record();
    const QByteArray clicks = in.record();
    const QByteArray recordingBytes = in.rest();

    resetFolder();
    if (!session.isEmpty())
        g_folder->put(QStringLiteral("session.json"), session);
    if (flags & 8)
        link(g_folder->outside() + QStringLiteral("/session.json"), QStringLiteral("project.json"));
    else if (!project.isEmpty())
        g_folder->put(QStringLiteral("project.json"), project);
    if (!recap.isEmpty())
        g_folder->put(QStringLiteral("recap.json"), recap);
    if (!clicks.isEmpty())
        g_folder->put(QStringLiteral("clicks.json"), clicks);
    const QString recordingPath = g_folder->session() + QStringLiteral("/recording.mp4");
    if (flags & 4) {
        FUZZ_CHECK(::mkfifo(QFile::encodeName(recordingPath).constData(), 0600) == 0);
    } else {
        switch (flags & 3) {
        case 1:
            g_folder->put(QStringLiteral("recording.mp4"), recordingBytes);
            break;
        case 2:
            g_folder->put(QStringLiteral("recording.mp4"), g_video);
            break;
        case 3:
            link(g_folder->outside() + QStringLiteral("/take.mp4"), QStringLiteral("recording.mp4"));
            break;
        default:
            break;
        }
    }

    const auto rootBefore = fuzz::folderSnapshot(g_folder->root());
    const auto outsideBefore = fuzz::folderSnapshot(g_folder->outside());
    outsideTouched();

    const QString found = SessionViewer::findRecordingPath(g_folder->session());
    if (!found.isEmpty()) {
        const QFileInfo info(found);
        FUZZ_CHECK(!info.isSymLink() && info.isFile() && info.size() > 0);
        FUZZ_CHECK(info.canonicalFilePath().startsWith(g_folder->session() + QLatin1Char('/')));
    }

    g_viewer->loadSession(g_folder->session());
    FUZZ_CHECK(std::isfinite(g_viewer->duration()) && g_viewer->duration() >= 0);
    FUZZ_CHECK(std::isfinite(g_viewer->project().duration) && g_viewer->project().duration >= 0);
    if (g_viewer->isProjectMounted())
        FUZZ_CHECK(session.contains("project"));
    FUZZ_CHECK(g_viewer->isCompositeMounted() == !g_viewer->isSnapshotOnly());
    if (g_viewer->isCompositeMounted() && !g_viewer->isProjectMounted())
        FUZZ_CHECK(!found.isEmpty());
    for (int i = 0; i < g_viewer->snapshotCount(); ++i)
        g_folder->checkPicture(g_viewer->snapshotPathAt(i), true);
    for (double t : g_viewer->timeline()->clickTimes())
        FUZZ_CHECK(std::isfinite(t));
    settle();
    g_viewer->unloadSession();
    settle();

    // Showing wrote nothing and read nothing outside.
    FUZZ_CHECK(!outsideTouched(true));
    FUZZ_CHECK(fuzz::folderUnchanged(g_folder->outside(), outsideBefore));
    FUZZ_CHECK(fuzz::folderUnchanged(g_folder->root(), rootBefore));
    return 0;
}
