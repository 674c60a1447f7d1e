// Getting a session out of the editor without exporting it: the recording's
// file or the recap text on the clipboard, a file shown in the desktop's file
// manager, the session moved to the Trash, and the text of its snapshots read
// into a text file (and the clipboard).
//
// Deleting only ever moves the open session's own folder, and only when it
// lies directly in the sessions folder: the session folder came from a list
// on disk that someone else may have laid out, and the Trash is the one
// place the user can still get a wrong delete back from.
//
// Text extraction reads the pictures on a worker of the global pool, on
// copies taken here (QImage shares its pixels and copies them the moment
// either side writes), and writes the file there; the outcome comes back to
// the GUI thread as a queued call, where a guarded pointer tells whether the
// viewer is still there to report it.
#include "gui/SessionViewer.h"

#include "ai/ocr/OCREngine.h"
#include "foundation/ThreadHandOff.h"
#include "gui/ViewerDialogs.h"
#include "platform/filemanager/FileManager.h"
#include "platform/fs/SaveFile.h"
#include "recording/archive/ArchivePaths.h"
#include "recording/archive/SessionRecap.h"
#include "stage/ExportSheet.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <atomic>
#include <mutex>
#include <optional>

#include <unistd.h>

namespace velmarinth {

// The engine shared with pool jobs. The viewer does not own the engine:
// its owner hands the viewer a new one (or none) before deleting the old
// (a read still under way then ends first, as a read runs under the lock,
// and every later read finds none). The engine's own end retires it too,
// so a job that outlives an engine deleted without that hand-over reads
// no more from it.
struct SessionViewer::OcrLease {
    std::mutex mutex;
    ai::OCREngine *engine = nullptr; // guarded by mutex; null once retired
    // Set before retiring waits for the lock: a job between two reads would
    // otherwise take the lock again first.
    std::atomic<bool> retiring {false};

    static std::shared_ptr<OcrLease> make(ai::OCREngine *engine)
    {
        auto lease = std::make_shared<OcrLease>();
        lease->engine = engine;
        QObject::connect(engine, &QObject::destroyed, [weak = std::weak_ptr<OcrLease>(lease)] {
            if (const std::shared_ptr<OcrLease> held = weak.lock())
                held->retire();
        });
        return lease;
    }
    void retire()
    {
        retiring.store(true);
        std::lock_guard<std::mutex> lock(mutex);
        engine = nullptr;
    }
    // The text of `image`, or nothing once the engine is retired.
    std::optional<QString> read(const QImage &image)
    {
        if (retiring.load())
            return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex);
        if (!engine)
            return std::nullopt;
        return engine->extractText(image);
    }
};

struct SessionViewer::TextExtractJob {
    QPointer<SessionViewer> viewer;
    std::shared_ptr<OcrLease> engine;
    QList<QImage> images;
    QString path;
    QString fileName;
    int firstNumber = 1;
    bool wholeSession = false;
};

std::optional<QString> SessionViewer::readPinText(const std::shared_ptr<OcrLease> &ocr, const QImage &frame)
{
    if (!ocr)
        return std::nullopt;
    {
        std::lock_guard<std::mutex> lock(ocr->mutex);
        if (!ocr->engine || !ocr->engine->isAvailable())
            return std::nullopt;
    }
    return ocr->read(frame);
}

void SessionViewer::setOcrEngine(ai::OCREngine *engine)
{
    if (engine == m_ocrEngine && (engine == nullptr) == (m_ocrLease == nullptr))
        return;
    // A read a job is making with the old engine ends before this returns;
    // no job reads with it afterwards.
    if (m_ocrLease)
        m_ocrLease->retire();
    m_ocrEngine = engine;
    m_ocrLease = engine ? OcrLease::make(engine) : nullptr;
}

ai::OCREngine *SessionViewer::ocrEngine() const
{
    return m_ocrEngine;
}

bool SessionViewer::canExtractText() const
{
    return m_ocrEngine && m_ocrEngine->isAvailable();
}

FileManager &SessionViewer::fileManager()
{
    if (m_fileManager)
        return *m_fileManager;
    static DesktopFileManager desktop;
    return desktop;
}

void SessionViewer::fillShareRequest(stage::ExportRequest &request) const
{
    const int items = m_recap ? int(m_recap->items().size()) : 0;
    request.selectedSnapshot = m_selectedSnapshot >= 0 && m_selectedSnapshot < items ? m_selectedSnapshot : -1;
    request.canExtractText = canExtractText();
    request.hasRecapText = !recapText().isEmpty();
}

void SessionViewer::wireShareSheet(stage::ExportSheet *sheet)
{
    // Like every other request of the sheet, these close it first.
    const auto closing = [this, sheet](void (SessionViewer::*action)()) {
        return [this, sheet, action] {
            sheet->dismiss();
            (this->*action)();
        };
    };
    connect(sheet, &stage::ExportSheet::copyVideoRequested, this, closing(&SessionViewer::onCopyMp4));
    connect(sheet, &stage::ExportSheet::copyRecapRequested, this, closing(&SessionViewer::onCopyRecap));
    connect(sheet, &stage::ExportSheet::revealRecordingRequested, this, closing(&SessionViewer::onRevealInFinder));
    connect(sheet, &stage::ExportSheet::revealSessionRequested, this, closing(&SessionViewer::onRevealInFinder));
    connect(sheet, &stage::ExportSheet::deleteSessionRequested, this, closing(&SessionViewer::onDeleteSession));
    connect(sheet, &stage::ExportSheet::extractTextRequested, this, [this, sheet](bool allSnapshots) {
        sheet->dismiss();
        runExtractText(allSnapshots);
    });
}

void SessionViewer::onCopyMp4()
{
    const QString path = findRecordingPath();
    if (path.isEmpty())
        return;
    auto *mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath())});
    QGuiApplication::clipboard()->setMimeData(mime);
    showToast(tr("Copied — paste into Mail, Slack, anywhere"), false);
}

void SessionViewer::onCopyRecap()
{
    const QString text = recapText();
    if (text.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(text);
    showToast(tr("Recap copied"), false);
}

void SessionViewer::onRevealInFinder()
{
    QString path = findRecordingPath();
    if (path.isEmpty())
        path = m_sessionDir;
    if (path.isEmpty())
        return;
    fileManager().showInFolder(QFileInfo(path).absoluteFilePath());
}

QString SessionViewer::trashableSessionFolder(const QString &sessionDir, const QString &sessionsRoot)
{
    if (sessionDir.isEmpty() || sessionsRoot.isEmpty())
        return {};
    // Lexically first ("sessions/take/.." names the sessions folder), so the
    // last component is the entry that would move; only its parent is
    // resolved, so a link in the sessions folder is judged, and moved, as
    // the link.
    const QFileInfo entry(QDir::cleanPath(QFileInfo(sessionDir).absoluteFilePath()));
    const QString name = entry.fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return {};
    if (!entry.isSymLink() && !entry.isDir())
        return {};
    const QString parent = QFileInfo(entry.absolutePath()).canonicalFilePath();
    const QString root = QFileInfo(sessionsRoot).canonicalFilePath();
    if (parent.isEmpty() || root.isEmpty() || parent != root)
        return {};
    return entry.absoluteFilePath();
}

namespace {

// Whether `trashed` (a path QFile::moveToTrash reported) is an entry of a
// freedesktop Trash: the home Trash of the data folder, or a top folder's
// ".Trash/<uid>" or ".Trash-<uid>".
bool isTrashLocation(const QString &trashed)
{
    const QFileInfo entry(trashed);
    const QString filesDir = QFileInfo(entry.absolutePath()).canonicalFilePath();
    if (filesDir.isEmpty() || QFileInfo(filesDir).fileName() != QLatin1String("files"))
        return false;
    const QFileInfo trash(QFileInfo(filesDir).absolutePath());
    const QString uid = QString::number(::getuid());
    const QString home = QFileInfo(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                                   + QStringLiteral("/Trash"))
                             .canonicalFilePath();
    if (!home.isEmpty() && trash.canonicalFilePath() == home)
        return true;
    if (trash.fileName() == QStringLiteral(".Trash-") + uid)
        return true;
    return trash.fileName() == uid && QFileInfo(trash.absolutePath()).fileName() == QLatin1String(".Trash");
}

} // namespace

void SessionViewer::onDeleteSession()
{
    if (m_sessionDir.isEmpty())
        return;
    if (!dialogs().confirmDestructive(this, tr("Delete session"), tr("Delete this session?"),
                                      tr("The video and its snapshots move to the Trash."), tr("Move to Trash")))
        return;
    const QString failed = tr("Couldn't move the session to the Trash");
    const QString folder = trashableSessionFolder(m_sessionDir, recording::archive::sessionsRoot());
    if (folder.isEmpty()) {
        qCWarning(lcViewer) << "delete: not a folder of the sessions folder, left in place:" << m_sessionDir;
        showToast(failed, false);
        return;
    }
    // What was typed or is waiting to be saved goes with the session, so a
    // session taken back out of the Trash is the one the user last saw.
    flushInspectorEdits();
    flushPendingSave();
    QString trashed;
    if (!QFile::moveToTrash(folder, &trashed)) {
        // Nothing is deleted for good in its place: the session stays open.
        qCWarning(lcViewer) << "delete: moveToTrash failed for" << folder;
        showToast(failed, false);
        return;
    }
    if (!isTrashLocation(trashed)) {
        // Qt (6.4 at least), when it cannot make the home Trash, "trashes"
        // into files/ and info/ of the working directory and reports
        // success. The session goes back where it was.
        const bool back = QDir().rename(trashed, folder);
        const QDir files = QFileInfo(trashed).dir();
        const QString filesDir = files.absolutePath();
        const QString infoDir = QFileInfo(filesDir).dir().filePath(QStringLiteral("info"));
        QFile::remove(infoDir + QLatin1Char('/') + QFileInfo(trashed).fileName() + QStringLiteral(".trashinfo"));
        if (back) {
            QDir().rmdir(filesDir);
            QDir().rmdir(infoDir);
            qCWarning(lcViewer) << "delete: moveToTrash failed for" << folder << "(no Trash folder; left in place)";
        } else {
            qCCritical(lcViewer) << "delete: the session could not be put back from" << trashed << "to" << folder;
        }
        showToast(failed, false);
        return;
    }
    qCInfo(lcViewer) << "delete: moved to the Trash:" << folder;
    unloadSession();
    emit closed();
}

QString SessionViewer::extractedTextFile(const QStringList &texts, int firstNumber, bool wholeSession, QString *copied)
{
    QString out;
    if (wholeSession)
        out += tr("Session text extract") + QStringLiteral("\n\n");
    for (qsizetype i = 0; i < texts.size(); ++i) {
        const QString text = texts.at(i).trimmed();
        const QString heading = tr("Snapshot %1").arg(firstNumber + i);
        out += heading + QLatin1Char('\n');
        out += QString(heading.size(), QLatin1Char('-')) + QLatin1Char('\n');
        out += (text.isEmpty() ? tr("(no text detected)") : text) + QStringLiteral("\n\n");
        if (copied && !text.isEmpty())
            *copied += text + QStringLiteral("\n\n");
    }
    return out;
}

void SessionViewer::runExtractText(bool allSnapshots)
{
    recording::SessionRecap *store = recap();
    if (!canExtractText() || !store || store->items().isEmpty() || m_sessionDir.isEmpty())
        return;

    // Copies of the pictures, taken here: the job never reads the store.
    QList<QImage> images;
    int firstNumber = 1;
    if (allSnapshots) {
        images = store->itemImages();
    } else {
        const int index = selectedSnapshot();
        if (index < 0 || index >= store->items().size())
            return;
        images.append(store->items().at(index).image);
        firstNumber = index + 1;
    }
    if (images.isEmpty()) {
        showToast(tr("No snapshots to read text from"), false);
        return;
    }

    const QString proposed = QDir(m_sessionDir).filePath(
        allSnapshots ? QStringLiteral("extracted_text.txt") : QStringLiteral("snapshot_%1_text.txt").arg(firstNumber));
    QString path = dialogs().saveFilePath(this, tr("Save extracted text"), proposed, tr("Text file (*.txt)"));
    if (path.isEmpty())
        return;
    if (!path.endsWith(QLatin1String(".txt"), Qt::CaseInsensitive))
        path += QStringLiteral(".txt");

    showToast(tr("Reading text from %1 snapshot(s)…").arg(images.size()), false);
    TextExtractJob job;
    job.viewer = this;
    job.engine = m_ocrLease;
    job.images = std::move(images);
    job.path = path;
    job.fileName = QFileInfo(path).fileName();
    job.firstNumber = firstNumber;
    job.wholeSession = allSnapshots;
    handoff::startJob([job = std::move(job)] { textExtractJob(job); });
}

void SessionViewer::textExtractJob(const TextExtractJob &job)
{
    QStringList texts;
    texts.reserve(job.images.size());
    for (const QImage &image : job.images) {
        std::optional<QString> text = job.engine ? job.engine->read(image) : std::nullopt;
        if (!text) {
            // The recogniser went away meanwhile: an extract with its
            // pictures left unread would claim there is no text in them.
            qCWarning(lcViewer) << "text extract: the text recogniser went away; nothing written";
            handoff::postTo(QCoreApplication::instance(), [viewer = job.viewer] {
                if (viewer)
                    viewer->showToast(tr("Couldn't read the text — try again"), false);
            });
            return;
        }
        texts.append(*text);
    }
    QString copied;
    const QByteArray bytes = extractedTextFile(texts, job.firstNumber, job.wholeSession, &copied).toUtf8();

    // Beside the target and renamed over it only when complete: a failed
    // write leaves an earlier file as it was.
    QSaveFile file(job.path);
    const bool written =
        file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && platform::commitSaveFile(file);
    if (!written)
        qCWarning(lcViewer) << "text extract: could not write" << job.path << file.errorString();

    handoff::postTo(QCoreApplication::instance(),
                    [viewer = job.viewer, copied, fileName = job.fileName, written] {
                        onTextExtracted(viewer, copied, fileName, written);
                    });
}

void SessionViewer::onTextExtracted(const QPointer<SessionViewer> &viewer, const QString &copied,
                                    const QString &fileName, bool written)
{
    if (!viewer)
        return;
    if (written)
        emit viewer->telemetryEvent(QStringLiteral("export_completed"), {{QStringLiteral("format"), QStringLiteral("txt")}});
    if (!copied.isEmpty())
        QGuiApplication::clipboard()->setText(copied.trimmed());
    if (!written) {
        // The text is not lost with the file: it is on the clipboard when
        // there was any.
        viewer->showToast(copied.isEmpty() ? tr("Couldn't save %1 — no text found").arg(fileName)
                                           : tr("Couldn't save %1 — text copied to the clipboard").arg(fileName),
                          false);
    } else if (copied.isEmpty()) {
        viewer->showToast(tr("No text found — saved %1 anyway").arg(fileName), false);
    } else {
        viewer->showToast(tr("Text copied — also saved to %1").arg(fileName), false);
    }
}

} // namespace velmarinth
