#include "recording/archive/SessionRecap.h"

#include "platform/fs/SaveFile.h"
#include "recording/archive/ArchivePaths.h"
#include "recording/edit/SessionFile.h"
#include "foundation/ThreadHandOff.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStorageInfo>

Q_LOGGING_CATEGORY(lcRecap, "velmarinth.recap")

namespace velmarinth::recording {

namespace {

// Live names move on this far past a taken one before giving up.
constexpr int kNameAttempts = 100000;

QString padded(int number)
{
    return QStringLiteral("%1").arg(number, 3, 10, QLatin1Char('0'));
}

// Writes the picture through a temporary file, so a cut-short write never
// leaves a half picture under the item's name.
bool saveJpeg(const QImage &image, const QString &path, int quality, const char *format)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QImageWriter writer(&file, format);
    writer.setQuality(quality);
    if (!writer.write(image)) {
        file.cancelWriting();
        return false;
    }
    return velmarinth::platform::commitSaveFile(file);
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return velmarinth::platform::commitSaveFile(file);
}

// Why a file could not be written at `path`: a full disk is named as such,
// with its folder (a write that ran out of room often has no reason of its
// own).
QString cannotWrite(const QString &path, const QString &reason)
{
    const QString folder = QFileInfo(path).absolutePath();
    const QStorageInfo storage(folder);
    if (storage.isValid() && !storage.isReadOnly() && storage.bytesAvailable() < 64 * 1024)
        return QStringLiteral("cannot write %1: the disk holding %2 is full").arg(path, folder);
    return QStringLiteral("cannot write %1 in %2: %3").arg(QFileInfo(path).fileName(), folder, reason);
}

bool existsOnDisk(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

SessionRecap::SessionRecap(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<RecapItem>("velmarinth::recording::RecapItem");
    // One job at a time: pictures and lists land in the order items came.
    m_writer.setMaxThreadCount(1);
    m_writer.setObjectName(QStringLiteral("recap writer"));
}

SessionRecap::~SessionRecap()
{
    waitForPendingWrites();
}

bool SessionRecap::waitForPendingWrites(int timeoutMs)
{
    return handoff::waitForDone(m_writer, timeoutMs);
}

void SessionRecap::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}

bool SessionRecap::failWrite(const QString &message, bool log)
{
    m_lastSaveError = message;
    if (log)
        qCWarning(lcRecap).noquote() << message;
    emit saveFailed(message);
    return false;
}

QDateTime SessionRecap::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

int SessionRecap::indexOf(const QString &path) const
{
    for (int i = 0; i < m_items.size(); ++i) {
        if (m_items.at(i).path == path)
            return i;
    }
    return -1;
}

void SessionRecap::setSessionDir(const QString &folder)
{
    const QString cleaned = folder.isEmpty() ? QString() : QDir::cleanPath(folder);
    if (cleaned == m_recapDir)
        return;
    m_recapDir = cleaned;
    m_unrestored = {};
}

void SessionRecap::addPin(int pinNumber, const QImage &frame, const QPointF &pinXy)
{
    addLiveItem(QStringLiteral("pin"), pinNumber, frame, QRectF(), pinXy);
}

void SessionRecap::addAnnotation(const QImage &frame)
{
    addLiveItem(QStringLiteral("annotation"), -1, frame, QRectF(), QPointF(-1, -1));
}

void SessionRecap::addSpotlight(const QImage &frame)
{
    addLiveItem(QStringLiteral("spotlight"), -1, frame, QRectF(), QPointF(-1, -1));
}

void SessionRecap::addZoom(const QImage &frame, const QRectF &zoomRect)
{
    addLiveItem(QStringLiteral("zoom"), -1, frame, zoomRect, QPointF(-1, -1));
}

// The computed name can repeat (a count after removals, a pin counter that
// started again): a name a listed item or a file already has moves on to
// the next free number.
QString SessionRecap::freeLiveName(const QString &type, int number) const
{
    const bool pin = type == QLatin1String("pin");
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const qint64 n = qint64(number) + attempt;
        if (n > std::numeric_limits<int>::max())
            break;
        const QString name = pin ? QStringLiteral("pin_%1.jpg").arg(padded(int(n)))
                                 : QStringLiteral("%1_%2.jpg").arg(type, padded(int(n)));
        const QString path = m_recapDir + QLatin1Char('/') + name;
        if (indexOf(path) < 0 && !existsOnDisk(path))
            return path;
    }
    return {};
}

void SessionRecap::addLiveItem(const QString &type, int pinNumber, const QImage &frame, const QRectF &zoomRect,
                               const QPointF &pinXy)
{
    if (frame.isNull()) {
        qCWarning(lcRecap) << "Skipping null frame for" << type;
        return;
    }
    // The type names the file: only the four live kinds are taken.
    static const QStringList kTypes {QStringLiteral("pin"), QStringLiteral("annotation"),
                                     QStringLiteral("spotlight"), QStringLiteral("zoom")};
    if (!kTypes.contains(type)) {
        qCWarning(lcRecap) << "Skipping unknown item type" << type;
        return;
    }
    if (!ensureRecapDir())
        return;
    const bool pin = type == QLatin1String("pin");
    const int number = pin ? pinNumber : int(m_items.size()) + 1;
    // The name is taken now (the item is listed before its file exists), so
    // a capture right after this one gets the next.
    const QString path = freeLiveName(type, number);
    if (path.isEmpty()) {
        qCWarning(lcRecap) << "Failed to save baked frame: no free name for" << type << number;
        return;
    }
    RecapItem item;
    item.type = type;
    item.pinNumber = pin ? pinNumber : -1;
    item.image = frame;
    item.path = path;
    item.timestamp = now();
    item.zoomRect = zoomRect;
    item.pinXy = pin ? pinXy : QPointF(-1, -1);
    m_items.append(item);
    // Encoding the picture and writing it and the list take a tenth of a
    // second: a job does that, the GUI thread goes on.
    const QString manifestPath = m_recapDir + QStringLiteral("/recap.json");
    handoff::startJob(m_writer, [this, frame, path, manifestPath, list = manifest()] {
        if (!saveJpeg(frame, path, 85, "JPG")) {
            qCWarning(lcRecap) << "Failed to save baked frame:" << path;
            // Back on the GUI thread (dropped with the recap if it is gone).
            handoff::postTo(this, [this, path] { dropUnwritten(path); }, Qt::QueuedConnection);
            return;
        }
        QString why;
        if (!writeJsonObjectFile(manifestPath, list, &why))
            qCWarning(lcRecap) << "Could not write manifest:" << manifestPath << why;
    });
    qCInfo(lcRecap) << "Added" << type << "#" << (pinNumber > 0 ? pinNumber : int(m_items.size())) << "→" << path;
    emit itemAdded(item);
}

void SessionRecap::dropUnwritten(const QString &path)
{
    const int index = indexOf(path);
    if (index < 0)
        return;
    m_items.removeAt(index);
    save();
    qCInfo(lcRecap) << "Removed unwritten item" << path;
    emit itemRemoved(path);
}

QString SessionRecap::addPlaybackPin(const QString &path, const QImage &image, const QString &note,
                                     const QDateTime &timestamp, double sec)
{
    if (path.isEmpty()) {
        qCWarning(lcRecap) << "addPlaybackPin: empty path";
        return {};
    }
    if (indexOf(path) >= 0)
        return path;
    RecapItem item;
    item.type = QStringLiteral("pin");
    item.image = image;
    item.path = path;
    item.timestamp = timestamp.isValid() ? timestamp : now();
    item.userNote = note;
    item.sec = sec;
    item.origin = QStringLiteral("manual_pin");

    qsizetype at = m_items.size();
    if (sec >= 0) {
        for (qsizetype i = 0; i < m_items.size(); ++i) {
            const double other = m_items.at(i).sec;
            if (other >= 0 && other > sec) {
                at = i;
                break;
            }
        }
    }
    m_items.insert(at, item);
    qCInfo(lcRecap) << "addPlaybackPin →" << path;
    emit itemAdded(item);
    return path;
}

QString SessionRecap::duplicateItem(const QString &path)
{
    waitForPendingWrites();
    const int index = indexOf(path);
    if (index < 0) {
        qCInfo(lcRecap) << "duplicateItem: no item with path" << path;
        return {};
    }
    if (!ensureRecapDir())
        return {};
    QString target;
    for (int n = 1; n <= kMaxDuplicateCounter; ++n) {
        const QString candidate = m_recapDir + QStringLiteral("/dup_%1.jpg").arg(padded(n));
        if (!existsOnDisk(candidate) && indexOf(candidate) < 0) {
            target = candidate;
            break;
        }
    }
    if (target.isEmpty()) {
        qCWarning(lcRecap) << "duplicateItem: could not allocate a filename";
        return {};
    }
    const RecapItem source = m_items.at(index);
    // The source file is copied only when it is a picture the recap may
    // read; otherwise the picture in memory is written.
    const QString readable = archive::confinedPicture(
        source.path, {m_recapDir, archive::sessionsRoot()}, true);
    QFile copier(readable);
    bool written = !readable.isEmpty() && copier.copy(target);
    if (!written && !source.image.isNull())
        written = saveJpeg(source.image, target, 85, "JPG");
    if (!written) {
        // Whatever a cut-short copy left is not a snapshot.
        if (QFileInfo(target).isFile())
            QFile::remove(target);
        failWrite(cannotWrite(target, copier.errorString()));
        return {};
    }
    RecapItem copy;
    copy.type = source.type;
    copy.image = source.image;
    copy.zoomRect = source.zoomRect;
    copy.pinXy = source.pinXy;
    copy.sec = source.sec;
    copy.label = source.label;
    copy.marks = source.marks;
    copy.path = target;
    copy.timestamp = now();
    if (!source.title.isEmpty())
        copy.title = QStringLiteral("%1 copy").arg(source.title);
    m_items.insert(index + 1, copy);
    if (!save()) {
        // A copy recap.json does not list would be found by nobody.
        m_items.removeAt(index + 1);
        QFile::remove(target);
        return {};
    }
    // (`path` may name an entry of the list the insert just moved.)
    qCInfo(lcRecap) << "duplicateItem" << source.path << "→" << target;
    emit itemAdded(copy);
    return target;
}

bool SessionRecap::setTitle(const QString &path, const QString &title)
{
    const int index = indexOf(path);
    if (index < 0) {
        qCInfo(lcRecap) << "setTitle: no item with path" << path;
        return false;
    }
    if (m_items.at(index).title == title && !m_unsaved)
        return true;
    const bool changed = m_items.at(index).title != title;
    m_items[index].title = title;
    const bool saved = save();
    qCInfo(lcRecap) << "Title updated for" << path << "→" << title << (saved ? "" : "(not saved)");
    if (changed)
        emit titleChanged(path, title);
    return saved;
}

bool SessionRecap::setUserNote(const QString &path, const QString &note)
{
    const int index = indexOf(path);
    if (index < 0) {
        qCInfo(lcRecap) << "setUserNote: no item with path" << path;
        return false;
    }
    if (m_items.at(index).userNote == note && !m_unsaved)
        return true;
    const bool changed = m_items.at(index).userNote != note;
    m_items[index].userNote = note;
    const bool saved = save();
    qCInfo(lcRecap) << "Write-up updated for" << path << "(" << note.size() << "chars)" << (saved ? "" : "(not saved)");
    if (changed)
        emit userNoteChanged(path, note);
    return saved;
}

bool SessionRecap::setMarks(const QString &path, const QList<AnnotationMark> &marks)
{
    const int index = indexOf(path);
    if (index < 0) {
        qCInfo(lcRecap) << "setMarks: no item with path" << path;
        return false;
    }
    m_items[index].marks = marks;
    const bool saved = save();
    emit marksChanged(path);
    return saved;
}

bool SessionRecap::removeByPath(const QString &path)
{
    waitForPendingWrites();
    const int index = indexOf(path);
    if (index < 0) {
        qCInfo(lcRecap) << "removeByPath: no item with path" << path;
        return false;
    }
    // The file goes only when its folder lies inside the recap folder; a
    // link is removed as a link, never followed.
    const QFileInfo info(path);
    bool ours = false;
    if (info.exists() || info.isSymLink()) {
        const QString recapRoot = archive::canonicalFolder(m_recapDir);
        const QString folder = archive::canonicalFolder(info.absolutePath());
        const bool regularOrLink = info.isSymLink() || info.isFile();
        ours = !recapRoot.isEmpty() && archive::isWithin(recapRoot, folder) && regularOrLink;
        if (!ours)
            qCWarning(lcRecap) << "Not deleting a file outside the recap folder:" << path;
    }
    // The list without the item is written before the picture goes: a run
    // that ends in between leaves a picture nobody lists, never a listed
    // snapshot without its picture. On a full disk that write fails, and
    // is made again once the removed picture has made room.
    const RecapItem removed = m_items.takeAt(index);
    QString why;
    const bool listedFirst = writeManifest(&why);
    if (ours) {
        QFile picture(info.absoluteFilePath());
        // A picture that stays keeps its item: the snapshot is not
        // reported gone while it is still there.
        if (!picture.remove()) {
            const QString error = picture.errorString();
            m_items.insert(index, removed);
            if (listedFirst)
                save();
            return failWrite(
                QStringLiteral("cannot delete %1 in %2: %3").arg(info.fileName(), info.absolutePath(), error));
        }
    }
    // The picture is gone: the item goes from the list in any case.
    const bool saved = listedFirst || save();
    stripFromSessionJson(path);
    qCInfo(lcRecap) << "Removed" << path;
    emit itemRemoved(path);
    return saved;
}

void SessionRecap::removeInMemory(const QString &path)
{
    const int index = indexOf(path);
    if (index < 0)
        return;
    m_items.removeAt(index);
    qCInfo(lcRecap) << "removeInMemory" << path;
    emit itemRemoved(path);
}

void SessionRecap::clear()
{
    waitForPendingWrites();
    m_unrestored = {};
    if (m_items.isEmpty())
        return;
    m_items.clear();
    qCInfo(lcRecap) << "Cleared";
    emit cleared();
}

QImage SessionRecap::imageWithMarks(const RecapItem &item)
{
    QImage picture = item.image;
    if (picture.isNull() && !item.path.isEmpty() && QFileInfo(item.path).isFile())
        picture = archive::decodePicture(item.path);
    return paintMarksOnImage(picture, item.marks);
}

QString SessionRecap::saveAnnotatedCopy(const RecapItem &item)
{
    waitForPendingWrites();
    if (item.marks.isEmpty() || m_recapDir.isEmpty())
        return item.path;
    const QString folder = m_recapDir + QStringLiteral("/annotated");
    if (!QDir().mkpath(folder))
        return item.path;
    const QString copyPath = folder + QLatin1Char('/') + QFileInfo(item.path).fileName();
    const QString marksPath = copyPath + QStringLiteral(".marks");
    const QByteArray json = QJsonDocument(marksToJson(item.marks)).toJson(QJsonDocument::Compact);

    if (QFileInfo(copyPath).isFile()) {
        FileBytes previous;
        if (previous.open(marksPath, json.size() + 1) == FileBytes::Status::Ok && previous.bytes() == json)
            return copyPath;
    }
    const QImage painted = imageWithMarks(item);
    if (painted.isNull() || !saveJpeg(painted, copyPath, 90, "JPEG"))
        return item.path;
    if (!writeBytes(marksPath, json))
        qCWarning(lcRecap) << "Could not write marks file:" << marksPath;
    return copyPath;
}

QList<QImage> SessionRecap::itemImages() const
{
    QList<QImage> images;
    images.reserve(m_items.size());
    for (const RecapItem &item : m_items)
        images.append(item.image);
    return images;
}

} // namespace velmarinth::recording
