// The storage side of the session recap: the recap folder, recap.json and
// the snapshots that session.json records.

#include "recording/archive/ArchivePaths.h"
#include "recording/archive/SessionJson_p.h"
#include "recording/archive/SessionRecap.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <limits>

Q_DECLARE_LOGGING_CATEGORY(lcRecap)

namespace velmarinth::recording {

namespace {

// A recap_ folder name taken within the same second gets "_2", "_3", ...
constexpr int kFolderSuffixes = 1000;

const QString kManifest = SessionLayout::recapJson();

// A missing key, a value that is not a number and one that is not finite all give `fallback`, so a
// caller can pass a value that means "not set", such as -1 for a time in seconds.
double number(const QJsonObject &o, const char *key, double fallback)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() && std::isfinite(v.toDouble()) ? v.toDouble() : fallback;
}

// A whole number in int range, else `fallback`.
int wholeInt(const QJsonValue &v, int fallback)
{
    if (!v.isDouble())
        return fallback;
    const double d = v.toDouble();
    // The range is checked before the cast because converting a double that does not fit an int is
    // undefined in C++. 3.0 passes and gives 3; 3.5 fails the floor test, and 2147483648 fails the
    // upper limit, so both give `fallback`.
    if (!std::isfinite(d) || d != std::floor(d) || d < std::numeric_limits<int>::min()
        || d > std::numeric_limits<int>::max())
        return fallback;
    return int(d);
}

// Optional fields are written only when they are set, and itemFromJson gives an absent key its
// "not set" value again. The decoded picture is not written, only its path: readManifest decodes
// the file anew.
QJsonObject itemToJson(const RecapItem &item, const QString &folder)
{
    QJsonObject o;
    o.insert(QStringLiteral("type"), item.type);
    o.insert(QStringLiteral("pinNumber"), item.pinNumber);
    // A picture inside the folder is stored relative to it, so the recap still works after the
    // folder is moved. For the folder /s/r1, /s/r1/a.png becomes "a.png", while /s/x/b.png would
    // become "../x/b.png" and is stored with the path it already has.
    QString file = QDir(folder).relativeFilePath(item.path);
    if (file.startsWith(QLatin1String("..")))
        file = item.path;
    o.insert(QStringLiteral("file"), file);
    // An invalid time is written as an empty string, which reads back as an invalid time. That
    // matters because mergeSnapshots uses a valid timestamp as one sign of a live item.
    // Qt::ISODate keeps whole seconds, so milliseconds are lost.
    o.insert(QStringLiteral("timestamp"),
             item.timestamp.isValid() ? item.timestamp.toString(Qt::ISODate) : QString());
    if (!item.userNote.isEmpty())
        o.insert(QStringLiteral("userNote"), item.userNote);
    if (!item.title.isEmpty())
        o.insert(QStringLiteral("title"), item.title);
    if (!item.origin.isEmpty())
        o.insert(QStringLiteral("origin"), item.origin);
    // A negative value means the time is unknown. Zero is a real time, the very start, and is
    // written.
    if (item.sec >= 0)
        o.insert(QStringLiteral("sec"), item.sec);
    if (!item.label.isEmpty())
        o.insert(QStringLiteral("label"), item.label);
    if (!item.marks.isEmpty())
        o.insert(QStringLiteral("marks"), marksToJson(item.marks));
    // Only a rectangle with both sides zero counts as unset; one with a single zero side is still
    // written.
    if (!(item.zoomRect.width() == 0 && item.zoomRect.height() == 0)) {
        o.insert(QStringLiteral("zoomRect"), QJsonObject {{QStringLiteral("x"), item.zoomRect.x()},
                                                          {QStringLiteral("y"), item.zoomRect.y()},
                                                          {QStringLiteral("w"), item.zoomRect.width()},
                                                          {QStringLiteral("h"), item.zoomRect.height()}});
    }
    // Both coordinates must be zero or more. The fallback of -1 in itemFromJson brings an
    // incomplete position back as one that is not written again.
    if (item.pinXy.x() >= 0 && item.pinXy.y() >= 0) {
        o.insert(QStringLiteral("pinXy"),
                 QJsonObject {{QStringLiteral("x"), item.pinXy.x()}, {QStringLiteral("y"), item.pinXy.y()}});
    }
    return o;
}

// The item of one manifest entry, without its picture; false when the
// entry names no file.
bool itemFromJson(const QJsonObject &o, const QString &folder, RecapItem &item)
{
    // The file name is the only field an entry must have; the others fall back to a default when
    // missing or of the wrong type.
    const QString file = text(o, "file");
    if (file.isEmpty())
        return false;
    const QJsonValue type = o.value(QLatin1String("type"));
    // A missing or non-string type counts as "pin", while a string is taken as it stands, even an
    // empty one.
    item.type = type.isString() ? type.toString() : QStringLiteral("pin");
    // -1 means the item has no number; an entry holding 2.5 or "3" gets it too.
    item.pinNumber = wholeInt(o.value(QLatin1String("pinNumber")), -1);
    // This undoes the relative path written by itemToJson. Whether the result lies within the
    // permitted roots is not checked here; readManifest does that before it opens the picture.
    item.path = archive::resolveAgainst(folder, file);
    item.timestamp = QDateTime::fromString(text(o, "timestamp"), Qt::ISODate);
    item.userNote = text(o, "userNote");
    item.title = text(o, "title");
    item.origin = text(o, "origin");
    item.sec = number(o, "sec", -1);
    item.label = text(o, "label");
    item.marks = marksFromJson(o.value(QLatin1String("marks")).toArray());
    if (o.contains(QLatin1String("zoomRect"))) {
        // If the value is not an object, toObject() gives an empty one and all four numbers become
        // 0, the rectangle that itemToJson leaves out.
        const QJsonObject r = o.value(QLatin1String("zoomRect")).toObject();
        item.zoomRect = QRectF(number(r, "x", 0), number(r, "y", 0), number(r, "w", 0), number(r, "h", 0));
    }
    if (o.contains(QLatin1String("pinXy"))) {
        const QJsonObject p = o.value(QLatin1String("pinXy")).toObject();
        item.pinXy = QPointF(number(p, "x", -1), number(p, "y", -1));
    }
    return true;
}

// The same file: the same path, or, where both exist, the same canonical path.
bool sameFile(const QString &a, const QString &b)
{
    if (a == b)
        return true;
    // canonicalFilePath() is empty for a file that does not exist. Without the isEmpty() test, two
    // different missing files would compare as equal.
    const QString ca = QFileInfo(a).canonicalFilePath();
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

// The snapshots session.json records, pictures confined to `roots` and
// decoded; `folder` is clean.
QList<RecapItem> sessionSnapshots(const QString &folder, const QStringList &roots)
{
    QList<RecapItem> result;
    const QString path = sessionFilePath(folder, kSessionJson);
    if (path.isEmpty())
        return result;
    const JsonObjectFile file = readJsonObjectFile(path);
    if (file.state != JsonObjectFile::State::Object)
        return result;
    // One budget is passed by address to each decode in both loops, so it belongs to the whole
    // call and not to a single picture.
    qint64 budget = SessionRecap::kMaxDecodedBytes;
    // Paths in session.json may be relative to the folder. They are resolved first and then held
    // against `roots`; an empty result makes the loops below pass over that picture.
    auto picture = [&](const QString &value) { return archive::confinedPicture(archive::resolveAgainst(folder, value), roots, true); };

    const QJsonArray keyframes = file.object.value(QLatin1String("keyframes")).toArray();
    for (const QJsonValue &value : keyframes) {
        // The limit covers both lists together. Keyframes come first, so screenshots get only the
        // room they leave.
        if (result.size() >= SessionRecap::kMaxRestoredItems)
            return result;
        const QJsonObject o = value.toObject();
        // The full frame is preferred and the thumbnail stands in for it; a keyframe with neither
        // is skipped.
        QString image = picture(text(o, "frame_path"));
        if (image.isEmpty())
            image = picture(text(o, "thumbnail_path"));
        if (image.isEmpty())
            continue;
        RecapItem item;
        const QString source = text(o, "source");
        // Any source other than "pin" gets the type "annotation": a "click" keyframe becomes type
        // "annotation" with origin "click". The origin keeps the exact source because
        // mergeSnapshots decides by it.
        item.type = source == QLatin1String("pin") ? QStringLiteral("pin") : QStringLiteral("annotation");
        item.origin = source;
        const QJsonValue pinNumber = o.value(QLatin1String("pin_number"));
        // A null or missing number gives -1, no pin. A number that is not whole, such as 2.5,
        // gives 0, so the item still counts as numbered.
        item.pinNumber = pinNumber.isDouble() ? wholeInt(pinNumber, 0) : -1;
        item.path = image;
        item.image = archive::decodePicture(image, &budget);
        // Keyframe times are in milliseconds and the recap counts in seconds: 12500 becomes 12.5.
        // Without the key, `sec` keeps its default instead of claiming the start of the take.
        if (o.contains(QLatin1String("timestamp_ms")))
            item.sec = number(o, "timestamp_ms", 0) / 1000.0;
        item.label = text(o, "ocr_title");
        result.append(item);
    }
    const QJsonArray screenshots = file.object.value(QLatin1String("screenshots")).toArray();
    for (const QJsonValue &value : screenshots) {
        if (result.size() >= SessionRecap::kMaxRestoredItems)
            return result;
        const QJsonObject o = value.toObject();
        if (text(o, "source") != QLatin1String("manual_pin"))
            continue;
        const QString image = picture(text(o, "path"));
        if (image.isEmpty())
            continue;
        bool listed = false;
        // The same picture can be recorded both as a keyframe and as a screenshot. The keyframe
        // wins because it was added first; a path repeated among the screenshots is dropped in the
        // same way.
        for (const RecapItem &item : std::as_const(result))
            listed = listed || item.path == image;
        if (listed)
            continue;
        RecapItem item;
        item.type = QStringLiteral("pin");
        item.path = image;
        item.image = archive::decodePicture(image, &budget);
        item.origin = QStringLiteral("manual_pin");
        // This field is used as seconds without conversion, unlike timestamp_ms of the keyframes.
        if (o.contains(QLatin1String("timestamp")))
            item.sec = number(o, "timestamp", 0);
        item.label = text(o, "label");
        result.append(item);
    }
    return result;
}


// Items with a time come first, in ascending order; those without one (`sec` below 0) go to the
// end. The sort is stable, so equal times and untimed items keep their order: 5, -1, 2 becomes 2,
// 5, -1.
void sortItemsByTime(QList<RecapItem> &items)
{
    std::stable_sort(items.begin(), items.end(), [](const RecapItem &a, const RecapItem &b) {
        return a.sec >= 0 && (b.sec < 0 || a.sec < b.sec);
    });
}

// A gesture on the live picture that the live recap records as an item of
// its own (its picture with the marks burned in); the take's snapshot
// tracker records the same gesture in session.json.
bool isLiveGesture(const QString &kind)
{
    // Sources such as "click", "scene_change" and "manual_pin" are not in this list, so
    // mergeSnapshots may add their snapshots even beside live items.
    return kind == QLatin1String("pin") || kind == QLatin1String("annotation") || kind == QLatin1String("spotlight");
}

// session.json's snapshots fill in what the recap's items lack; those it
// does not list are added (within the item limit); then all in time order.
// When the recap holds live items, the live recap was recording this
// folder's take: its items are the take's pins, annotations and spotlights
// (also after the user deleted some), so session.json's snapshots of those
// gestures are the same moments and are not added a second time.
// A live item has no origin, and a saved manifest keeps it so: filling in a
// live item's origin from session.json would make the next load take it for
// a snapshot, and then add the take's copies of its gestures a second time.
void mergeSnapshots(QList<RecapItem> &items, const QList<RecapItem> &snapshots)
{
    const auto isLiveItem = [](const RecapItem &item) { return item.origin.isEmpty() && item.timestamp.isValid(); };
    // This is settled once, before the loop starts to append to `items`, so it reflects only what
    // the recap held on entry.
    const bool recapRecordedGestures = std::any_of(items.cbegin(), items.cend(), isLiveItem);
    int appended = 0;
    int sameMoments = 0;
    for (const RecapItem &snapshot : snapshots) {
        // The search also covers snapshots appended earlier in this loop, so a second one with the
        // same path fills gaps instead of adding a duplicate.
        const auto found = std::find_if(items.begin(), items.end(),
                                        [&](const RecapItem &item) { return item.path == snapshot.path; });
        if (found != items.end()) {
            RecapItem &item = *found;
            // Only unset fields are filled in; whatever the recap already holds wins over
            // session.json.
            if (item.sec < 0)
                item.sec = snapshot.sec;
            if (item.label.isEmpty())
                item.label = snapshot.label;
            if (item.origin.isEmpty() && !isLiveItem(item))
                item.origin = snapshot.origin;
        } else if (recapRecordedGestures && isLiveGesture(snapshot.origin)) {
            ++sameMoments;
        } else if (items.size() < SessionRecap::kMaxRestoredItems) {
            items.append(snapshot);
            ++appended;
        }
    }
    // Sorting is needed even when nothing was appended, because a filled-in time can move an item.
    // Without snapshots the manifest's own order stands.
    if (!snapshots.isEmpty())
        sortItemsByTime(items);
    if (appended > 0)
        qCInfo(lcRecap) << "merge: brought in" << appended << "snapshots session.json had and the manifest did not";
    if (sameMoments > 0)
        qCInfo(lcRecap) << "merge:" << sameMoments << "snapshots of session.json are the recap's own live items";
}

// The items of `folder`'s recap.json, pictures confined to `roots` and
// decoded; *present is false when there is no readable manifest.
QList<RecapItem> readManifest(const QString &folder, const QStringList &roots, bool *present,
                              QJsonArray *unrestored = nullptr)
{
    QList<RecapItem> items;
    *present = false;
    // This path serves the log messages. The file that is read is the one sessionFilePath returns,
    // and an empty answer means that nothing is opened.
    const QString manifestPath = folder + QLatin1Char('/') + kManifest;
    const QString confined = sessionFilePath(folder, kManifest);
    const JsonObjectFile manifest = confined.isEmpty() ? JsonObjectFile {} : readJsonObjectFile(confined);
    if (manifest.state == JsonObjectFile::State::Missing || manifest.state == JsonObjectFile::State::Unreadable) {
        qCInfo(lcRecap) << "load: no manifest at" << manifestPath;
        return items;
    }
    // *present stays false here as well, so load() returns before it replaces the items it holds.
    if (manifest.state == JsonObjectFile::State::Malformed) {
        qCWarning(lcRecap) << "load: malformed manifest" << manifestPath;
        return items;
    }
    *present = true;
    qint64 budget = SessionRecap::kMaxDecodedBytes;
    int skipped = 0;
    const QJsonArray entries = manifest.object.value(QLatin1String("items")).toArray();
    for (const QJsonValue &entry : entries) {
        // Past the limit an entry is only counted: looking at its file for
        // each of 100,000 entries would hold the caller for a second.
        if (items.size() >= SessionRecap::kMaxRestoredItems) {
            ++skipped;
            // The raw entry is handed back so that manifest() can write it out again. Otherwise
            // the first save after loading a long recap would cut it down to kMaxRestoredItems.
            if (unrestored)
                unrestored->append(entry);
            continue;
        }
        RecapItem item;
        if (!itemFromJson(entry.toObject(), folder, item))
            continue;
        // The result serves only as a test; the item keeps the path from itemFromJson. These
        // entries are not put into `unrestored`, so a later save does not carry them over.
        if (archive::confinedPicture(item.path, roots, false).isEmpty()) {
            ++skipped;
            continue;
        }
        // An item that got this far is appended whether or not its file exists; if the file is
        // gone, it simply has no picture.
        if (QFileInfo::exists(item.path))
            item.image = archive::decodePicture(item.path, &budget);
        items.append(item);
    }
    if (skipped > 0)
        qCWarning(lcRecap) << "load: left out" << skipped << "entries (outside the recap or past the item limit)";
    qCInfo(lcRecap) << "load: restored" << items.size() << "items from" << manifestPath;
    return items;
}

} // namespace

// Returns at once while the current folder is still on disk. If it was removed in the meantime, a
// new one is created and becomes the current folder.
bool SessionRecap::ensureRecapDir()
{
    if (!m_recapDir.isEmpty() && QFileInfo(m_recapDir).isDir())
        return true;
    const QString root = archive::sessionsRoot();
    // These entries came from the manifest of an earlier folder and must not end up in the new
    // one's.
    m_unrestored = {};
    const QString stamp = QStringLiteral("recap_") + now().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    QString created;
    if (QDir().mkpath(root)) {
        // mkdir fails on a name that exists: two recaps never share a folder.
        QDir parent(root);
        for (int n = 1; n <= kFolderSuffixes && created.isEmpty(); ++n) {
            const QString name = n == 1 ? stamp : QStringLiteral("%1_%2").arg(stamp).arg(n);
            // If mkdir fails although the name is free, the cause is something other than a clash,
            // such as missing write permission. Further suffixes would fail too, so the loop ends.
            if (parent.mkdir(name))
                created = QDir::cleanPath(root + QLatin1Char('/') + name);
            else if (!QFileInfo::exists(root + QLatin1Char('/') + name))
                break;
        }
    }
    if (created.isEmpty()) {
        qCWarning(lcRecap) << "Failed to create recap dir:" << QDir::cleanPath(root + QLatin1Char('/') + stamp);
        return false;
    }
    // Assigned only once the folder exists; after a failure m_recapDir keeps its earlier value.
    m_recapDir = created;
    qCInfo(lcRecap) << "Created recap dir:" << created;
    return true;
}

// The entries that load did not restore follow the current items unchanged, so they move to the
// end of the list but are not lost.
QJsonObject SessionRecap::manifest() const
{
    QJsonArray items;
    for (const RecapItem &item : std::as_const(m_items))
        items.append(itemToJson(item, m_recapDir));
    for (const QJsonValue &entry : m_unrestored)
        items.append(entry);
    return QJsonObject {{QStringLiteral("version"), 1}, {QStringLiteral("items"), items}};
}

bool SessionRecap::writeManifest(QString *why)
{
    // A queued job's older list must not land after this one.
    waitForPendingWrites();
    // Without a folder there is nowhere to write, and this counts as success; the unsaved flag and
    // the last error stay as they are.
    if (m_recapDir.isEmpty())
        return true;
    if (!writeJsonObjectFile(m_recapDir + QLatin1Char('/') + kManifest, manifest(), why))
        return false;
    // Cleared only after the write succeeded, so a failed save still shows as unsaved.
    m_unsaved = false;
    m_lastSaveError.clear();
    return true;
}

bool SessionRecap::save()
{
    const QString path = m_recapDir + QLatin1Char('/') + kManifest;
    QString why;
    if (!writeManifest(&why)) {
        // The items stay as they are in memory: the next save writes them.
        m_unsaved = true;
        qCWarning(lcRecap) << "Could not write manifest:" << path << why;
        return failWrite(why.isEmpty() ? QStringLiteral("cannot write %1").arg(path) : why, false);
    }
    return true;
}

// Returns the number of items from the manifest, not counting what merge() adds. With 4 manifest
// items and 2 added snapshots it returns 4 but emits itemAdded six times.
int SessionRecap::load(const QString &sessionFolder)
{
    waitForPendingWrites();
    const QString folder = QDir::cleanPath(sessionFolder);
    // The folder becomes current before the manifest is read, so it is set even when the call
    // returns 0.
    m_recapDir = folder;
    m_unrestored = {};
    bool present = false;
    QList<RecapItem> items = readManifest(folder, {folder, archive::sessionsRoot()}, &present, &m_unrestored);
    if (!present)
        return 0;
    m_items = std::move(items);
    const int count = int(m_items.size());
    merge(folder);
    // Emitted only after the merge, so receivers get the items complete and in their final order.
    for (const RecapItem &item : std::as_const(m_items))
        emit itemAdded(item);
    return count;
}

// Does the reading of load() without touching a member or emitting a signal; adoptItems() can then
// install the result. The caller passes in the sessions root and receives the entries past the
// limit through `unrestored`.
QList<RecapItem> SessionRecap::readItems(const QString &sessionFolder, const QString &sessionsRoot,
                                         QJsonArray *unrestored)
{
    const QString folder = QDir::cleanPath(sessionFolder);
    const QStringList roots {folder, sessionsRoot};
    bool present = false;
    QList<RecapItem> items = readManifest(folder, roots, &present, unrestored);
    const QList<RecapItem> snapshots = sessionSnapshots(folder, roots);
    if (!items.isEmpty()) {
        mergeSnapshots(items, snapshots);
        return items;
    }
    // Nothing restored from recap.json: the snapshots session.json holds.
    items = snapshots;
    // sessionSnapshots lists keyframes before screenshots, so the two still have to be put into
    // one time order.
    sortItemsByTime(items);
    return items;
}

// `items` and `unrestored` should come from the same readItems() call for this folder, since the
// next manifest is built from both.
void SessionRecap::adoptItems(const QString &sessionFolder, const QList<RecapItem> &items,
                              const QJsonArray &unrestored)
{
    waitForPendingWrites();
    m_recapDir = QDir::cleanPath(sessionFolder);
    m_items = items;
    m_unrestored = unrestored;
    for (const RecapItem &item : std::as_const(m_items))
        emit itemAdded(item);
}

// Takes the items from session.json alone. If it has none, the current items and folder stay
// untouched; otherwise both are replaced.
int SessionRecap::ingest(const QString &sessionFolder)
{
    waitForPendingWrites();
    const QString folder = QDir::cleanPath(sessionFolder);
    QList<RecapItem> snapshots = snapshotsFromSessionJson(folder);
    if (snapshots.isEmpty()) {
        qCInfo(lcRecap) << "ingest: nothing in session.json at" << folder;
        return 0;
    }
    m_items = snapshots;
    m_recapDir = folder;
    // Leftover entries of another manifest would otherwise be written into this folder's
    // recap.json.
    m_unrestored = {};
    sortByTime();
    qCInfo(lcRecap) << "ingest: surfaced" << m_items.size() << "session snapshots from" << folder;
    for (const RecapItem &item : std::as_const(m_items))
        emit itemAdded(item);
    return int(m_items.size());
}

// Changes m_items without emitting itemAdded; load() does that afterwards for the whole list.
void SessionRecap::merge(const QString &sessionFolder)
{
    waitForPendingWrites();
    mergeSnapshots(m_items, snapshotsFromSessionJson(QDir::cleanPath(sessionFolder)));
}

QList<RecapItem> SessionRecap::snapshotsFromSessionJson(const QString &sessionFolder) const
{
    const QString folder = QDir::cleanPath(sessionFolder);
    return sessionSnapshots(folder, {folder, archive::sessionsRoot()});
}

void SessionRecap::sortByTime()
{
    sortItemsByTime(m_items);
}

// Removes the entries that name `path`. One left behind could return to the recap through
// sessionSnapshots on the next load.
void SessionRecap::stripFromSessionJson(const QString &path)
{
    if (m_recapDir.isEmpty() || path.isEmpty())
        return;
    const QString sessionJson = sessionFilePath(m_recapDir, kSessionJson);
    if (sessionJson.isEmpty())
        return;
    const JsonObjectFile file = readJsonObjectFile(sessionJson);
    if (file.state != JsonObjectFile::State::Object)
        return;
    // Entries may be relative while `path` is a full path, so the value is resolved against the
    // folder before the two are compared.
    auto names = [&](const QJsonObject &o, const char *key) {
        const QString value = text(o, key);
        return !value.isEmpty() && sameFile(archive::resolveAgainst(m_recapDir, value), path);
    };
    bool dropped = false;
    QJsonArray keyframes = file.object.value(QLatin1String("keyframes")).toArray();
    // Runs backwards so that removing an entry does not shift those still to be visited.
    for (qsizetype i = keyframes.size() - 1; i >= 0; --i) {
        const QJsonObject o = keyframes.at(i).toObject();
        if (names(o, "frame_path") || names(o, "thumbnail_path")) {
            keyframes.removeAt(i);
            dropped = true;
        }
    }
    QJsonArray screenshots = file.object.value(QLatin1String("screenshots")).toArray();
    for (qsizetype i = screenshots.size() - 1; i >= 0; --i) {
        if (names(screenshots.at(i).toObject(), "path")) {
            screenshots.removeAt(i);
            dropped = true;
        }
    }
    // session.json is rewritten only if something was removed.
    if (!dropped)
        return;
    // Working on a copy of the whole object keeps its other keys; only the two arrays are
    // replaced.
    QJsonObject object = file.object;
    object.insert(QStringLiteral("keyframes"), keyframes);
    object.insert(QStringLiteral("screenshots"), screenshots);
    QString why;
    if (!writeJsonObjectFile(sessionJson, object, &why)) {
        qCWarning(lcRecap) << "Could not strip" << path << "from session.json:" << why;
        return;
    }
    qCInfo(lcRecap) << "stripped" << path << qPrintable(QStringLiteral("from ") + kSessionJson);
}

} // namespace velmarinth::recording
