/*
 * Keeps a ledger of the webcam stretches recorded during desktop takes and folds the finished ones
 * into a session folder. A stretch begins as Recording, passes through Finishing and Finalized,
 * and becomes Folding when takeReady hands it out; Abandoned takes it out of that path. The
 * finished file and the session folder may arrive in either order, and takeReady releases a
 * stretch once both are there. Paths dropped while their file is still being written wait in
 * m_discard until markFinalized answers DeleteFile. Folding itself leaves the ledger alone: it
 * moves the file first, then merges the stretch into project.json if there is one.
 */
#include "recording/capture/DesktopCameraSegments.h"

#include "recording/edit/ProjectFile.h"
#include "recording/edit/ProjectFromRecording.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"
#include "recording/edit/SmartComposite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

Q_LOGGING_CATEGORY(lcCamera, "velmarinth.recording.camera")

namespace velmarinth::recording {

// Points into m_segments, so the pointer must not be kept across an append or removal. The take id
// is compared because drainOnShutdown can keep a stretch of an earlier take that is still in state
// Recording.
CameraSegment *DesktopCameraSegments::recordingSegment()
{
    for (CameraSegment &s : m_segments) {
        if (s.takeId == m_currentTake && s.state == CameraSegment::Recording)
            return &s;
    }
    return nullptr;
}

QString DesktopCameraSegments::beginSegment(qint64 startMs, const QString &folder)
{
    // This refusal keeps at most one recording stretch per take, which recordingSegment relies on
    // when it returns the first match.
    if (recordingSegment())
        return {};
    CameraSegment s;
    s.index = m_nextIndex++;
    s.path = QDir(folder).filePath(QStringLiteral("velmarinth_webcam_%1_%2.mov").arg(m_fileStem).arg(s.index));
    // Negative starts become 0, the beginning of the take.
    s.startMs = startMs < 1 ? 0 : startMs;
    s.takeId = m_currentTake;
    m_segments.append(s);
    return s.path;
}

// Only the newest stretch can be taken back, so its number can be reused without a gap: after
// dropping number 2, m_nextIndex is 2 again and the next stretch gets that number and file name.
void DesktopCameraSegments::discardLastRecording()
{
    if (!m_segments.isEmpty() && m_segments.constLast().takeId == m_currentTake
        && m_segments.constLast().state == CameraSegment::Recording) {
        m_segments.removeLast();
        --m_nextIndex;
    }
}

void DesktopCameraSegments::setRecordingStart(qint64 ms)
{
    if (ms < 0)
        return;
    if (CameraSegment *s = recordingSegment())
        s->startMs = ms;
}

QString DesktopCameraSegments::endRecording(qint64 endMs)
{
    CameraSegment *s = recordingSegment();
    if (!s)
        return {};
    s->state = CameraSegment::Finishing;
    // The end is kept at least 1 ms after the start, because 0 is reserved for "to the end of the
    // take" and a stretch must not run backwards. A start of 5000 with an end of 4990 is stored as
    // 5001.
    s->endMs = std::max(endMs, s->startMs + 1);
    return s->path;
}

QString DesktopCameraSegments::endAtTakeEnd()
{
    CameraSegment *s = recordingSegment();
    if (!s)
        return {};
    s->state = CameraSegment::Finishing;
    s->endMs = 0;
    return s->path;
}

QString DesktopCameraSegments::abandonRecording()
{
    CameraSegment *s = recordingSegment();
    if (!s)
        return {};
    s->state = CameraSegment::Abandoned;
    // The file is still being written, so the path is only noted here; markFinalized asks for its
    // deletion when the file is reported complete.
    m_discard.insert(s->path);
    return s->path;
}

bool DesktopCameraSegments::hasRecording() const
{
    return std::any_of(m_segments.cbegin(), m_segments.cend(), [this](const CameraSegment &s) {
        return s.takeId == m_currentTake && s.state == CameraSegment::Recording;
    });
}

int DesktopCameraSegments::activeCount() const
{
    return int(std::count_if(m_segments.cbegin(), m_segments.cend(), [this](const CameraSegment &s) {
        return s.takeId == m_currentTake && s.state != CameraSegment::Abandoned;
    }));
}

// The discard set is asked first because it outlives the ledger entry: drainOnShutdown may have
// dropped the stretch already. A repeated report for a stretch that is Finalized or Folding
// changes nothing.
int DesktopCameraSegments::markFinalized(const QString &path)
{
    if (m_discard.remove(path))
        return DeleteFile;
    for (CameraSegment &s : m_segments) {
        if (s.path != path)
            continue;
        switch (s.state) {
        case CameraSegment::Abandoned: return DeleteFile;
        case CameraSegment::Finalized:
        case CameraSegment::Folding: return NothingToDo;
        // A stretch still in state Recording is accepted too; its endMs is then still 0, so it
        // lasts to the end of the take.
        default: s.state = CameraSegment::Finalized; return Finalized;
        }
    }
    return NothingToDo;
}

bool DesktopCameraSegments::markFailed(const QString &path)
{
    for (CameraSegment &s : m_segments) {
        // The comparison relies on the order of the enum values: Recording, Finishing and
        // Finalized qualify, Folding and Abandoned do not.
        if (s.path == path && s.state <= CameraSegment::Finalized) {
            s.state = CameraSegment::Abandoned;
            return true;
        }
    }
    return false;
}

void DesktopCameraSegments::assignSessionDir(const QString &dir)
{
    for (CameraSegment &s : m_segments) {
        // A folder that is already set is kept, and stretches of earlier takes are not touched.
        if (s.takeId == m_currentTake && s.state <= CameraSegment::Finalized && s.sessionDir.isEmpty())
            s.sessionDir = dir;
    }
}

QList<CameraSegment> DesktopCameraSegments::takeReady()
{
    QList<CameraSegment> ready;
    for (CameraSegment &s : m_segments) {
        if (s.state == CameraSegment::Finalized && !s.sessionDir.isEmpty()) {
            ready.append(s);
            // Marked after the copy was made, so the returned copy still says Finalized while the
            // ledger entry is no longer handed out by a later call.
            s.state = CameraSegment::Folding;
        }
    }
    std::stable_sort(ready.begin(), ready.end(), [](const CameraSegment &a, const CameraSegment &b) {
        return a.takeId != b.takeId ? a.takeId < b.takeId : a.index < b.index;
    });
    return ready;
}

// Files still being written go to m_discard and are deleted when they are reported finished;
// finished ones are returned for deletion now. Stretches already in Folding are left to their
// fold.
QStringList DesktopCameraSegments::currentTakeSegments()
{
    QStringList deleteNow;
    for (CameraSegment &s : m_segments) {
        if (s.takeId != m_currentTake)
            continue;
        if (s.state == CameraSegment::Recording || s.state == CameraSegment::Finishing) {
            m_discard.insert(s.path);
            s.state = CameraSegment::Abandoned;
        } else if (s.state == CameraSegment::Finalized) {
            deleteNow.append(s.path);
            s.state = CameraSegment::Abandoned;
        }
    }
    return deleteNow;
}

QStringList DesktopCameraSegments::drainOnShutdown(const QString &stem)
{
    QStringList deleteNow;
    QList<CameraSegment> kept;
    for (const CameraSegment &s : std::as_const(m_segments)) {
        if (s.state == CameraSegment::Folding || s.state == CameraSegment::Abandoned)
            continue;
        // A kept stretch retains its old take id, so it no longer counts for the new take but can
        // still be finalized and folded.
        if (!s.sessionDir.isEmpty()) {
            kept.append(s); // still waits for its file, then is folded
            continue;
        }
        if (s.state == CameraSegment::Finalized)
            deleteNow.append(s.path);
        else
            m_discard.insert(s.path);
    }
    m_segments = kept;
    m_fileStem = stem;
    ++m_currentTake;
    // Numbering restarts with each take, so it is the stem that separates the file names of two
    // takes.
    m_nextIndex = 1;
    return deleteNow;
}

bool moveFileOver(const QString &source, const QString &target, QString *errorText)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    if (std::rename(from.constData(), to.constData()) == 0)
        return true;
    // Saved at once, since later calls may overwrite errno.
    const int renameError = errno;
    if (renameError != EXDEV) {
        if (errorText)
            *errorText = QString::fromLocal8Bit(std::strerror(renameError));
        return false;
    }
    // Another file system: a complete copy beside the target first, so the
    // target is only ever replaced by a whole file.
    QTemporaryFile copy(QFileInfo(target).absolutePath() + QStringLiteral("/.") + QFileInfo(target).fileName()
                        + QStringLiteral(".XXXXXX"));
    QFile in(source);
    if (!copy.open() || !in.open(QIODevice::ReadOnly)) {
        if (errorText)
            *errorText = copy.isOpen() ? in.errorString() : copy.errorString();
        return false;
    }
    QByteArray chunk;
    // An empty chunk means either the end of the file or a read error, which is why in.error() is
    // checked after the loop. A file of 2.5 MiB takes two full chunks and a half one.
    while (!(chunk = in.read(1 << 20)).isEmpty()) {
        if (copy.write(chunk) != chunk.size()) {
            if (errorText)
                *errorText = copy.errorString();
            return false;
        }
    }
    // Flushing before the rename brings a late write error to light while the old target is still
    // in place.
    if (in.error() != QFileDevice::NoError || !copy.flush()) {
        if (errorText)
            *errorText = in.error() != QFileDevice::NoError ? in.errorString() : copy.errorString();
        return false;
    }
    copy.close();
    if (std::rename(QFile::encodeName(copy.fileName()).constData(), to.constData()) != 0) {
        if (errorText)
            *errorText = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // Until this point each early return lets the temporary file delete itself, so no partial copy
    // stays beside the target.
    copy.setAutoRemove(false);
    QFile::remove(source);
    return true;
}

CameraFoldResult foldCameraSegment(const QString &tempPath, const QString &sessionDir, int track, qint64 offsetMs,
                                   qint64 endMs, double size)
{
    CameraFoldResult result;
    const QString trackName = cameraTrackFileName(track);
    offsetMs = offsetMs < 1 ? 0 : offsetMs;
    endMs = endMs < 1 ? 0 : endMs;
    // Filled before the first early return, so the caller has the track's name and times even when
    // nothing was placed.
    result.segment = CameraSegmentFile{trackName, offsetMs, endMs};
    const QFileInfo temp(tempPath);
    qCInfo(lcCamera).noquote() << "camera fold: begin ·" << tempPath << "· exists=" << temp.exists()
                               << "· size=" << temp.size() << "· →" << trackName << "· offsetMs=" << offsetMs
                               << "· endMs=" << endMs << "· dir=" << sessionDir;
    if (sessionDir.isEmpty()) {
        qCWarning(lcCamera).noquote() << "camera fold: NO session dir — left at" << tempPath;
        return result;
    }
    if (!temp.exists() || temp.size() <= 0) {
        qCWarning(lcCamera).noquote() << "camera fold: temp missing/empty — nothing to fold ·" << tempPath;
        return result;
    }
    result.finalPath = QDir(sessionDir).filePath(trackName);
    // Has to be asked before the move, after which the file exists in either case.
    const bool stale = QFileInfo::exists(result.finalPath);
    QString error;
    if (!moveFileOver(tempPath, result.finalPath, &error)) {
        qCCritical(lcCamera).noquote() << "camera fold: could NOT place the stretch in the session — camera segment lost ·"
                                       << result.finalPath << "(" + error + ")";
        return result;
    }
    if (stale)
        qCInfo(lcCamera).noquote() << "camera fold: replaced a stale" << trackName;
    result.placed = true;

    const QString projectPath = QDir(sessionDir).filePath(SessionLayout::projectJson());
    // Only a regular file inside the folder, never waiting on a FIFO.
    const JsonObjectFile project = readSessionJsonFile(sessionDir, SessionLayout::projectJson());
    // An ordinary outcome: placed is true and patched false, and the caller still holds the
    // segment.
    if (project.state == JsonObjectFile::State::Missing) {
        qCInfo(lcCamera).noquote() << "camera fold: no project.json yet — the deferred emit carries the segment ·"
                                   << sessionDir;
        return result;
    }
    if (project.state == JsonObjectFile::State::Unreadable) {
        qCWarning(lcCamera).noquote() << "camera fold: project.json unreadable ·" << projectPath;
        return result;
    }
    if (project.state != JsonObjectFile::State::Object) {
        // Merging into an empty object would throw the user's edits away.
        qCWarning(lcCamera).noquote() << "camera fold: project.json is not a JSON object — left untouched ·"
                                      << projectPath;
        return result;
    }
    QJsonObject root = project.object;
    applyCameraTracksToProjectJson(root, result.segment, size);
    // A failed write leaves placed true, because the camera file is already in the folder.
    result.patched = writeProjectJson(sessionDir, root, &error);
    qCInfo(lcCamera).noquote() << "camera fold: project.json ·" << (result.patched ? "ok" : "WRITE FAILED") << "·"
                               << sessionDir << (result.patched ? QString() : error);
    return result;
}

} // namespace velmarinth::recording
