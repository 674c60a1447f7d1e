// The viewer's snapshot model: the session's events, recap, snapshot
// markers and click ticks read from its folder, the selection and the
// playback highlight shared by every snapshot view, the inspector's anchor,
// captions from snapshot titles and the write-up scope.
//
// Everything read here comes from a session folder that may have come from
// elsewhere: files are taken only from inside the folder, times that are
// not finite are skipped, and every text (titles, captions, labels) is
// shown as plain text.
#include "gui/SessionViewer.h"

#include "foundation/ThemePalette.h"
#include "foundation/ThreadHandOff.h"
#include "gui/TimelineBar.h"
#include "recording/archive/ArchivePaths.h"
#include "recording/archive/SessionRecap.h"
#include "recording/edit/ClickLog.h"
#include "recording/edit/EditContext.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"
#include "stage/CompositorPreview.h"
#include "stage/StageControlPanel.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QIcon>
#include <QJsonDocument>
#include <QLabel>
#include <QVBoxLayout>
#include <QScrollArea>
#include <QStyle>

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

// ocr_results.json and overlay_events.json are small lists; anything larger
// than a session file is not one of them.
constexpr qint64 kMaxListFileBytes = recording::kMaxSessionJsonBytes;

// A recap.json up to this size (some thousand entries of a take's own) is
// read as the take opens; a larger one on a pool job.
constexpr qint64 kInlineRecapBytes = 256 * 1024;

// A top-level JSON array of `name` inside `folder`; empty when the file is
// missing, outside the folder, too large or not an array.
QJsonArray readArrayFile(const QString &folder, const QString &name)
{
    const QString path = recording::sessionFilePath(folder, name);
    if (path.isEmpty())
        return {};
    recording::FileBytes bytes;
    if (bytes.open(path, kMaxListFileBytes) != recording::FileBytes::Status::Ok)
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes.bytes());
    // Text that does not parse gives a null document, which is not an array either, so a damaged
    // file and a top-level object both end as an empty list.
    return doc.isArray() ? doc.array() : QJsonArray();
}

// The last component of a path: "shots\a.png" and "shots/a.png" both give "a.png". A name without
// a separator comes back whole, and a path ending in a separator gives an empty string.
QString fileNameOf(const QString &path)
{
    // Stored paths may use either separator.
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return p.section(QLatin1Char('/'), -1);
}

// Collects the presses of clicks.json in file order.
class ClickTimes : public recording::ClickLogReceiver {
public:
    QList<double> times;
    // The list starts afresh with each begin call, so it holds just the presses reported since the
    // last one.
    void beginEvents(qsizetype) override { times.clear(); }
    void event(const recording::ClickLogEvent &e) override
    {
        // Log times are milliseconds and the timeline counts seconds: 1500 becomes 1.5. Events of
        // type 0 are not taken as presses.
        if (e.type != 0 && std::isfinite(e.t))
            times.append(e.t / 1000.0);
    }
};

// An exact comparison, order included, that lets rebuildCaptions leave an unchanged project alone.
// A caption field missing from this list could change without the captions being replaced or
// saved, so a new field has to be added here as well.
bool sameCaptions(const QList<recording::CaptionItem> &a, const QList<recording::CaptionItem> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const recording::CaptionItem &x = a.at(i);
        const recording::CaptionItem &y = b.at(i);
        if (x.tStart != y.tStart || x.tEnd != y.tEnd || x.text != y.text || x.position != y.position || x.cx != y.cx
            || x.cy != y.cy || x.scale != y.scale || x.font != y.font || x.color != y.color || x.weight != y.weight)
            return false;
    }
    return true;
}

constexpr double kActiveLead = 0.25;   // a card lights up this early
constexpr double kAnchorReach = 0.75;  // farthest snapshot the inspector anchors to

} // namespace

// --- loaders -------------------------------------------------------------------

QList<recording::TimelineEvent> SessionViewer::loadSnapshots(const QString &sessionDir)
{
    // Three sources feed one list: the session's JSON, ocr_results.json and overlay_events.json.
    // Each is optional; one that is missing or unreadable adds nothing and does not stop the
    // others.
    QList<recording::TimelineEvent> events;
    if (sessionDir.isEmpty())
        return events;
    auto add = [&events](double t, const QString &type, const QString &label) {
        if (!std::isfinite(t))
            return;
        recording::TimelineEvent e;
        e.timeSec = t;
        e.eventType = type;
        e.label = label;
        events.append(e);
    };

    const recording::JsonObjectFile session = recording::readSessionJson(sessionDir);
    if (session.state == recording::JsonObjectFile::State::Object) {
        const QJsonArray shots = session.object.value(QLatin1String("screenshots")).toArray();
        for (const QJsonValue &value : shots) {
            const QJsonObject o = value.toObject();
            const QString path = o.value(QLatin1String("path")).toString();
            // Scene-change pictures are the analysis' own; the timeline
            // shows what the user took.
            if (path.contains(QLatin1String("scene_change")))
                continue;
            // Screenshot times are stored in seconds and pass through unchanged, unlike the
            // keyframe times below.
            add(o.value(QLatin1String("timestamp")).toDouble(0), QStringLiteral("screenshot"), fileNameOf(path));
        }
        const QJsonArray keyframes = session.object.value(QLatin1String("keyframes")).toArray();
        for (const QJsonValue &value : keyframes) {
            const QJsonObject o = value.toObject();
            const QString path = o.value(QLatin1String("frame_path")).toString();
            if (path.contains(QLatin1String("scene_change")))
                continue;
            // The title read from the picture is preferred as the label; without one the file name
            // stands in, so the event can still be told apart.
            QString label = o.value(QLatin1String("ocr_title")).toString();
            if (label.isEmpty())
                label = fileNameOf(path);
            // Keyframe times are stored in milliseconds: 12500 becomes 12.5 s.
            add(o.value(QLatin1String("timestamp_ms")).toDouble(0) / 1000.0, QStringLiteral("keyframe"), label);
        }
    }

    for (const QJsonValue &value : readArrayFile(sessionDir, QStringLiteral("ocr_results.json"))) {
        // toObject() on a stray number or string gives an empty object, which would become an
        // event without a label at 0 s. The isObject check keeps such entries out.
        const QJsonObject o = value.toObject();
        if (value.isObject())
            add(o.value(QLatin1String("timestamp")).toDouble(0), QStringLiteral("ocr"),
                o.value(QLatin1String("text")).toString().left(40));
    }
    // The overlay's recorder stores milliseconds; the timeline counts seconds.
    for (const QJsonValue &value : readArrayFile(sessionDir, QStringLiteral("overlay_events.json"))) {
        const QJsonObject o = value.toObject();
        if (value.isObject())
            add(o.value(QLatin1String("time")).toDouble(0) / 1000.0, o.value(QLatin1String("type")).toString(),
                o.value(QLatin1String("label")).toString());
    }

    // Merges the sources by time. The sort is stable, so events at the same time keep the order
    // they were added in: screenshots, keyframes, recognised text, overlay events.
    std::stable_sort(events.begin(), events.end(),
                     [](const recording::TimelineEvent &a, const recording::TimelineEvent &b) {
                         return a.timeSec < b.timeSec;
                     });
    return events;
}

QList<double> SessionViewer::loadClickTimes(const QString &sessionDir)
{
    QList<double> times;
    if (sessionDir.isEmpty())
        return times;
    // clicks.json comes first, and the overlay's events are the fallback when it is absent or
    // cannot be read. The times come back in file order and are not sorted here.
    const QString clicks = recording::sessionFilePath(sessionDir, QStringLiteral("clicks.json"));
    if (!clicks.isEmpty()) {
        recording::ClickLogGeometry geometry;
        // Presses land in the receiver's own list, so whatever was gathered before a failed read
        // is dropped and does not mix with the fallback's times.
        ClickTimes receiver;
        const recording::ClickLogStatus status = recording::readClickLog(clicks, geometry, receiver);
        // A log that was read settles the matter even when it holds no presses: the empty list is
        // returned and the overlay's clicks are not counted in its place.
        if (status == recording::ClickLogStatus::Read)
            return receiver.times;
        // A log over the size limit gives no ticks at all; it does not lead to the fallback, as
        // the remaining failures do.
        if (status == recording::ClickLogStatus::TooLarge)
            return times;
    }
    for (const QJsonValue &value : readArrayFile(sessionDir, QStringLiteral("overlay_events.json"))) {
        const QJsonObject o = value.toObject();
        // An entry that is not an object has no type, so this test drops it too.
        if (o.value(QLatin1String("type")).toString() != QLatin1String("click"))
            continue;
        const double t = o.value(QLatin1String("time")).toDouble(0) / 1000.0;
        if (std::isfinite(t))
            times.append(t);
    }
    return times;
}

int SessionViewer::countSessionSnapshots(const QString &sessionDir)
{
    if (sessionDir.isEmpty())
        return 0;
    const recording::JsonObjectFile session = recording::readSessionJson(sessionDir);
    if (session.state != recording::JsonObjectFile::State::Object)
        return 0;
    // Counts the raw entries of both arrays: 3 keyframes and 2 screenshots give 5. Scene-change
    // pictures are included, so the number can be higher than the events loadSnapshots makes from
    // the same arrays.
    return int(session.object.value(QLatin1String("keyframes")).toArray().size()
               + session.object.value(QLatin1String("screenshots")).toArray().size());
}

void SessionViewer::loadTimelineEvents()
{
    m_timeline->setEvents(loadSnapshots(m_sessionDir));
    m_timeline->update();
}

void SessionViewer::loadClickTimes()
{
    m_timeline->setClickTimes(loadClickTimes(m_sessionDir));
}

void SessionViewer::loadRecap()
{
    if (!m_recap)
        return;
    // A read still running for an earlier take is left to finish unused.
    const quint64 serial = ++m_recapReadSerial;
    m_recapReading = false;
    // Emptied before the folder check and before a pool job starts, so the previous take's items
    // do not stay in the store while there is nothing to replace them.
    m_recap->clear();
    if (m_sessionDir.isEmpty())
        return;
    // An ordinary recap.json is read at once, so the take opens with its
    // snapshots; a large one (someone else's, thousands of entries) is read
    // and its pictures decoded on a pool job, and the strip fills when it
    // is done.
    const QString manifest = recording::sessionFilePath(m_sessionDir, recording::SessionLayout::recapJson());
    const QFileInfo info(manifest);
    // A missing manifest takes the direct path as well, because the ingest step there can still
    // fill the store. A file of exactly 262144 bytes also counts as small.
    if (manifest.isEmpty() || !info.isFile() || info.size() <= kInlineRecapBytes) {
        // When the manifest yields no items, the store is filled from the session folder itself.
        if (m_recap->load(m_sessionDir) == 0)
            m_recap->ingest(m_sessionDir);
        return;
    }
    // Set before the job starts: finishRecapRead accepts a result only while this flag is up.
    m_recapReading = true;
    // The job gets the folder, the sessions root and the serial by value and does not touch the
    // viewer, which may be deleted while the read runs. The guarded pointer is tested only in the
    // posted call.
    QPointer<SessionViewer> viewer(this);
    handoff::startJob([viewer, serial, folder = m_sessionDir, root = recording::archive::sessionsRoot()] {
        QJsonArray unrestored;
        QList<recording::RecapItem> items = recording::SessionRecap::readItems(folder, root, &unrestored);
        handoff::postTo(QCoreApplication::instance(),
                        [viewer, serial, folder, items = std::move(items), unrestored = std::move(unrestored)] {
            if (viewer)
                viewer->finishRecapRead(serial, folder, items, unrestored);
        });
    });
}

// Takes over a pool job's result if it still belongs to the open take. The folder alone would not
// tell: when the same folder is loaded twice, as reads 4 and 5, both match it, and the serial lets
// just read 5 through.
void SessionViewer::finishRecapRead(quint64 serial, const QString &folder, const QList<recording::RecapItem> &items,
                                    const QJsonArray &unrestored)
{
    // Another take, or the viewer's reset, since the read started.
    if (serial != m_recapReadSerial || !m_recapReading || folder != m_sessionDir || !m_recap)
        return;
    m_recapReading = false;
    m_recap->adoptItems(folder, items, unrestored);
    // The order matters from here on: markers are built from the adopted items, the strip and the
    // captions are built from the markers, and the signal goes out last, when listeners find
    // everything in place.
    loadSessionMarkers();
    rebuildKeyframeStrip();
    refreshRecapCard();
    captionsFromSnapshotsOnLoad();
    emit recapLoaded();
}

void SessionViewer::loadSessionMarkers()
{
    // The inspector keeps showing the snapshot it showed, and the selection
    // stays on the snapshot it was on, wherever they now are: a reload while
    // a fresh take is analysed must not take the snapshot whose title or
    // write-up is being typed away from under the text.
    const QString anchored = snapshotPathAt(m_anchoredSnapshot);
    const QString selected = snapshotPathAt(m_selectedSnapshot);
    // Both paths above are looked up through m_markers, so they have to be taken before the list
    // is emptied.
    m_markers.clear();
    m_activeCard = -1;
    m_selectedSnapshot = -1;
    m_anchoredSnapshot = -1;
    if (m_sessionDir.isEmpty() || !m_recap)
        return;
    const QList<recording::RecapItem> &items = m_recap->items();
    // One marker per recap item, in the same order. Code elsewhere uses a selected index on the
    // recap's items directly, so an item must not be skipped here, or the later indexes would name
    // the wrong snapshot.
    for (int i = 0; i < items.size(); ++i) {
        const recording::RecapItem &item = items.at(i);
        recording::TimelineMarker marker;
        // An item without a usable time keeps its place in the list and gets -1 instead of being
        // left out.
        marker.timeSec = std::isfinite(item.sec) ? item.sec : -1;
        marker.imagePath = item.path;
        // The caption is the first of these that is not empty: the title, the label, the note as
        // plain text. Failing all three, one is made up from the item's kind or place.
        marker.caption = item.title;
        if (marker.caption.isEmpty())
            marker.caption = item.label;
        if (marker.caption.isEmpty())
            marker.caption = richTextToPlain(item.userNote).trimmed();
        if (marker.caption.isEmpty()) {
            // Marks the caption as made up, which keeps it out of the captions rebuildCaptions
            // writes into the project. The third item with no known origin or pin number becomes
            // "Snapshot 3".
            marker.captionIsGeneric = true;
            if (item.origin == QLatin1String("click"))
                marker.caption = QStringLiteral("Click");
            else if (item.origin == QLatin1String("scene_change"))
                marker.caption = QStringLiteral("Scene change");
            else if (item.type == QLatin1String("pin") && item.pinNumber > 0)
                marker.caption = QStringLiteral("Pin %1").arg(item.pinNumber);
            else
                marker.caption = QStringLiteral("Snapshot %1").arg(i + 1);
        }
        m_markers.append(marker);
    }
    // A snapshot that is gone gives -1. An empty path is not looked up, as it would match the
    // first marker that has no picture path.
    if (!anchored.isEmpty())
        m_anchoredSnapshot = snapshotIndexForPath(anchored);
    if (!selected.isEmpty())
        m_selectedSnapshot = snapshotIndexForPath(selected);
}

void SessionViewer::loadPinTimes()
{
    // Cleared ahead of the checks, so a snapshot session or an unreadable session file ends with
    // no pin times rather than those of the take before.
    m_pinTimes.clear();
    if (m_isSnapshotSession || m_sessionDir.isEmpty())
        return;
    const recording::JsonObjectFile session = recording::readSessionJson(m_sessionDir);
    if (session.state != recording::JsonObjectFile::State::Object)
        return;
    for (const QJsonValue &value : session.object.value(QLatin1String("screenshots")).toArray()) {
        const QJsonObject o = value.toObject();
        // The screenshots list holds pictures from several sources; just the pins set by hand are
        // wanted. Their times are already in seconds.
        if (o.value(QLatin1String("source")).toString() != QLatin1String("manual_pin"))
            continue;
        const double t = o.value(QLatin1String("timestamp")).toDouble(0);
        if (std::isfinite(t))
            m_pinTimes.append(t);
    }
}

// --- the interface's snapshot members --------------------------------------------

void SessionViewer::reloadSnapshots()
{
    // Works from the items the recap store holds now and does not read the folder again. Markers
    // go first because the strip is drawn from them.
    loadSessionMarkers();
    rebuildKeyframeStrip();
    refreshRecapCard();
}

void SessionViewer::reloadRecap()
{
    // Refills the store only. With a small recap the markers and the strip stay as they were until
    // reloadSnapshots runs; with a large one finishRecapRead updates them.
    loadRecap();
}

QString SessionViewer::snapshotPathAt(int index) const
{
    // An index out of range gives an empty path, so callers can pass -1, the value for no
    // snapshot, without a check of their own.
    return index >= 0 && index < m_markers.size() ? m_markers.at(index).imagePath : QString();
}

int SessionViewer::snapshotIndexForPath(const QString &path) const
{
    // The first match wins when two markers share a path.
    for (int i = 0; i < m_markers.size(); ++i)
        if (m_markers.at(i).imagePath == path)
            return i;
    return -1;
}

recording::SessionRecap *SessionViewer::recap() const
{
    return m_recap;
}

int SessionViewer::snapshotCount() const
{
    return int(m_markers.size());
}

bool SessionViewer::hasRecapItems() const
{
    return m_recap && !m_recap->items().isEmpty();
}

void SessionViewer::setAnalysing(bool analysing)
{
    // A repeated call with the same value neither rebuilds the strip nor emits the signal again.
    if (m_analysing == analysing)
        return;
    m_analysing = analysing;
    rebuildKeyframeStrip();
    refreshRecapCard();
    emit analysingChanged(analysing);
}

// --- strip, highlight and selection ----------------------------------------------

void SessionViewer::rebuildKeyframeStrip()
{
    m_timeline->setMarkers(m_markers);
    // The cards are about to be new ones with no highlight. Without this reset updateActiveCard
    // could find the same index as before, return early and leave the new card unlit.
    m_activeCard = -1;
    rebuildSnapshotCards();
    // In a snapshot session the highlight follows the selection; otherwise it follows the playback
    // position.
    if (m_isSnapshotSession && m_selectedSnapshot >= 0 && m_selectedSnapshot < m_cards.size())
        setSelectedSnapshot(m_selectedSnapshot);
    else
        updateActiveCard();
}

void SessionViewer::setCardActive(int index, bool active)
{
    QWidget *card = index >= 0 && index < m_cards.size() ? m_cards.at(index).data() : nullptr;
    // Restyling is costly next to this test, and callers loop over all cards, so a card already in
    // the wanted state is left alone.
    if (!card || card->property("kfActive").toBool() == active)
        return;
    card->setProperty("kfActive", active);
    // A style sheet does not look at a changed dynamic property by itself; unpolishing and
    // polishing again makes its kfActive rules apply.
    card->style()->unpolish(card);
    card->style()->polish(card);
    card->update();
}

// The last card whose snapshot playback has reached, or -1 before the first. With markers at 0, 5
// and 10 s, position 4.8 reaches 5.05 with the lead and gives card 1, while 4.7 reaches 4.95 and
// gives card 0. Counting stops at the first later marker, so this relies on markers in time order.
int SessionViewer::cardAtPosition(const QList<recording::TimelineMarker> &markers, qsizetype cards, double position)
{
    const qsizetype limit = std::min(markers.size(), cards);
    int reached = 0;
    while (reached < limit && markers.at(reached).timeSec <= position + kActiveLead)
        ++reached;
    return reached - 1;
}

// The index of the closest marker, or -1 when it is more than 0.75 s away; exactly 0.75 still
// counts. With markers at 3 and 4 s, 3.5 is a tie and the earlier index wins, while 5 finds
// nothing. Order does not matter here, and a marker without a time (-1) is out of reach of any t
// from 0 up.
int SessionViewer::snapshotNear(const QList<recording::TimelineMarker> &markers, double t)
{
    int best = -1;
    double bestDistance = 0;
    for (int i = 0; i < markers.size(); ++i) {
        const double distance = std::abs(markers.at(i).timeSec - t);
        if (!std::isfinite(distance))
            continue;
        if (best < 0 || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best >= 0 && bestDistance <= kAnchorReach ? best : -1;
}

void SessionViewer::updateActiveCard()
{
    // Snapshot sessions are left out because setSelectedSnapshot decides the highlight there, and
    // a playback position would override it.
    if (m_cards.isEmpty() || m_isSnapshotSession)
        return;
    const int index = cardAtPosition(m_markers, m_cards.size(), m_positionSec);
    if (index == m_activeCard)
        return;
    m_activeCard = index;
    for (int i = 0; i < m_cards.size(); ++i)
        setCardActive(i, i == m_activeCard);
}

void SessionViewer::setSelectedSnapshot(int index)
{
    // Text typed into the inspector belongs to the snapshot it was typed for.
    if (index != m_selectedSnapshot)
        flushInspectorEdits();
    // Changed only after the flush above, so pending text is handed over while the old selection
    // still stands. An index of -1 means nothing is selected.
    m_selectedSnapshot = index;
    m_timeline->setSelectedMarker(index);
    // Picking a snapshot while the write-up covers the whole session switches it to that snapshot,
    // which needs the card refreshed; in the other cases refreshing the scope is enough.
    if (index < 0 || !m_recapWholeSession) {
        refreshRecapScope();
    } else {
        m_recapWholeSession = false;
        refreshRecapCard();
    }
    // An index of -1 matches no card and so turns all highlights off.
    for (int i = 0; i < m_cards.size(); ++i)
        setCardActive(i, i == index);
    if (index >= 0 && index < m_cards.size() && m_filmstripScroll && m_cards.at(index))
        m_filmstripScroll->ensureWidgetVisible(m_cards.at(index), 40, 0);
}

void SessionViewer::selectSnapshotAt(double t)
{
    if (!m_inspector)
        return;
    const int best = snapshotNear(m_markers, t);
    // Stored even when it is -1: the inspector's rename and guide actions use this anchor, and
    // must not act on a snapshot that is no longer near the time shown.
    m_anchoredSnapshot = best;

    QString name;
    bool focusRegion = false;
    if (best >= 0) {
        const recording::TimelineMarker &marker = m_markers.at(best);
        // The item is found by picture path. If the recap has none for it, the pointer stays null
        // and the name comes from the marker.
        const recording::RecapItem *item = nullptr;
        if (m_recap)
            for (const recording::RecapItem &candidate : m_recap->items())
                if (candidate.path == marker.imagePath) {
                    item = &candidate;
                    break;
                }
        // A title wins, then the pin number, then a caption that was not made up, then the
        // position: index 2 becomes "Snapshot 3". A numbered pin is therefore named by its number
        // even when its label gave the marker a caption.
        if (item && !item->title.isEmpty())
            name = item->title;
        else if (item && item->type == QLatin1String("pin") && item->pinNumber > 0)
            name = QStringLiteral("Pin %1").arg(item->pinNumber);
        else if (!marker.captionIsGeneric && !marker.caption.isEmpty())
            name = marker.caption;
        else
            name = QStringLiteral("Snapshot %1").arg(best + 1);
        focusRegion = item && !item->zoomRect.isNull() && !item->zoomRect.isEmpty();
    }
    // Called with an empty name when no snapshot is near, so the inspector still follows the time.
    m_inspector->showSnapshot(name, t, true, focusRegion);
}

// --- the stand-in for a missing recording -------------------------------------------

QWidget *SessionViewer::placeholderWidget()
{
    // Built on the first call and reused afterwards. It is created hidden, so showing it is up to
    // the caller.
    if (m_placeholder)
        return m_placeholder;
    m_placeholder = new QWidget(this);
    m_placeholder->setObjectName(QStringLiteral("snapshotSessionPlaceholder"));
    m_placeholder->setAttribute(Qt::WA_StyledBackground);
    // The rule is tied to the object name, so the background colour does not spread to the child
    // labels.
    m_placeholder->setStyleSheet(
        QStringLiteral("#snapshotSessionPlaceholder { background-color: %1; }").arg(QStringLiteral("#131419")));
    auto *layout = new QVBoxLayout(m_placeholder);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(8);
    const QPixmap sparkle = QIcon(QStringLiteral(":/icons/stage/sparkle.svg")).pixmap(QSize(40, 40));
    // If the icon cannot be loaded its label is left out, and no 40-pixel gap appears above the
    // title.
    if (!sparkle.isNull()) {
        auto *icon = new QLabel(m_placeholder);
        icon->setTextFormat(Qt::PlainText);
        icon->setPixmap(sparkle);
        icon->setFixedSize(40, 40);
        icon->setStyleSheet(QStringLiteral("QLabel { background: transparent; }"));
        layout->addWidget(icon, 0, Qt::AlignHCenter);
    }
    auto *title = new QLabel(QStringLiteral("This is a snapshot session — no recording"), m_placeholder);
    title->setObjectName(QStringLiteral("placeholderTitle"));
    title->setTextFormat(Qt::PlainText);
    m_placeholderTitle = title;
    title->setStyleSheet(
        QStringLiteral("QLabel { color: %1; font-size: 16px; font-weight: 600; background: transparent; }")
            .arg(QStringLiteral("#F4F5F8")));
    layout->addWidget(title, 0, Qt::AlignHCenter);
    auto *line = new QLabel(QStringLiteral("Its snapshots are on the shelf below ↓"), m_placeholder);
    line->setTextFormat(Qt::PlainText);
    line->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; }")
                            .arg(QStringLiteral("#9A9EA8"))
                            .arg(12));
    layout->addWidget(line, 0, Qt::AlignHCenter);
    m_placeholder->hide();
    return m_placeholder;
}

// --- captions from snapshot titles -------------------------------------------------

void SessionViewer::rebuildCaptions()
{
    std::vector<recording::ChapterEntry> chapters;
    for (const recording::TimelineMarker &marker : std::as_const(m_markers)) {
        // Captions come from real titles, labels or notes. Made-up names such as "Snapshot 3"
        // would put meaningless text over the video.
        const QString caption = marker.caption.trimmed();
        if (marker.captionIsGeneric || caption.isEmpty() || !std::isfinite(marker.timeSec))
            continue;
        chapters.push_back({marker.timeSec, caption});
    }
    const std::vector<recording::CaptionItem> made =
        recording::captionsFromChapters(std::move(chapters), m_durationSec);
    const QList<recording::CaptionItem> captions(made.begin(), made.end());
    // Without a change nothing is pushed or saved, so a rebuild that gives the same captions does
    // not write the project again.
    if (sameCaptions(captions, m_project.captions))
        return;
    // Replaces the project's whole caption list, edits made by hand included. The project is
    // changed first because the preview, the saved edits and the timeline are all brought up to
    // date from it.
    m_project.captions = captions;
    pushProjectToPreview();
    saveEditsToProject();
    syncTimelineFromProject();
}

void SessionViewer::captionsFromSnapshotsOnLoad()
{
    // Runs only for a take whose project has no captions yet, because the rebuild would overwrite
    // those already there. The project and the composite preview must both be mounted first.
    if (!m_projectMounted || !m_compositeMounted || !m_project.captions.isEmpty())
        return;
    const bool titled = std::any_of(m_markers.cbegin(), m_markers.cend(), [](const recording::TimelineMarker &m) {
        return !m.captionIsGeneric && !m.caption.trimmed().isEmpty();
    });
    if (!titled)
        return;
    rebuildCaptions();
    // The inspector is given the project again, as its captions may just have changed.
    if (m_inspector)
        handInspectorProject();
}

// --- write-up scope and the inspector's snapshot actions -----------------------------

void SessionViewer::setRecapWholeSession(bool whole)
{
    // Whole-session scope needs at least two snapshots: with one or none, a request for it becomes
    // false.
    const bool value = whole && m_markers.size() > 1;
    if (value == m_recapWholeSession) {
        // A request may have been turned down just above, so the scope display is refreshed even
        // though the value stays the same.
        refreshRecapScope();
        return;
    }
    m_recapWholeSession = value;
    refreshRecapCard();
}

void SessionViewer::onSnapshotRenamed(const QString &title)
{
    // The title goes to the anchored snapshot, the one the inspector shows, which need not be the
    // selected one. With no anchor the path is empty and the edit is dropped.
    const QString key = snapshotPathAt(m_anchoredSnapshot);
    if (!m_recap || key.isEmpty())
        return;
    // The store finds the item by path. The marker's caption is not changed here; it follows when
    // loadSessionMarkers next runs.
    m_recap->setTitle(key, title);
    emit snapshotTitleEdited(key);
}

void SessionViewer::onRecapReport()
{
    emit aiReportRequested(QStringLiteral("Session summary"));
}

// --- wiring and lifetime -------------------------------------------------------------

void SessionViewer::wireSnapshotModel()
{
    // Owned by the viewer through the QObject parent, so it goes when the viewer does. The
    // timeline has to exist before this runs, as the connections below need it.
    m_recap = new recording::SessionRecap(this);
    connect(m_timeline, &TimelineBar::snapshotSelected, this, [this](int index) {
        // The bounds check covers the inspector's part alone; the signal passes on whatever index
        // the timeline reported.
        if (index >= 0 && index < m_markers.size())
            selectSnapshotAt(m_markers.at(index).timeSec);
        emit timelineSnapshotSelected(index);
    });
    connect(m_timeline, &TimelineBar::markerSelected, this, [this](const QString &type, double seconds) {
        if (type == QLatin1String("keyframe"))
            selectSnapshotAt(seconds);
    });
}

void SessionViewer::wireSnapshotInspector()
{
    // Call this once the inspector exists. The handlers look up the anchored path when a request
    // arrives, so they act on the snapshot shown at that moment.
    stage::StageControlPanel *panel = m_inspector;
    connect(panel, &stage::StageControlPanel::openInGuideRequested, this,
            [this] { emit openInGuideRequested(snapshotPathAt(m_anchoredSnapshot)); });
    connect(panel, &stage::StageControlPanel::snapshotRenamed, this, &SessionViewer::onSnapshotRenamed);
    connect(panel, &stage::StageControlPanel::buildCaptionsRequested, this, [this] {
        // Pending command undo is dropped before the captions are replaced, and the inspector gets
        // the project back afterwards so that it shows the new list.
        dropCommandUndo();
        rebuildCaptions();
        handInspectorProject();
    });
}

void SessionViewer::resetSnapshotModel()
{
    // Indexes are reset directly here; loadSessionMarkers would try to carry the anchor and the
    // selection over to the next take.
    m_markers.clear();
    m_activeCard = -1;
    m_selectedSnapshot = -1;
    m_anchoredSnapshot = -1;
    m_pinTimes.clear();
    m_lastPinPath.clear();
    m_lastPinTime = -1;
    m_analysing = false;
    // A recap read still on the pool now carries an old serial, so its result is discarded when it
    // arrives.
    ++m_recapReadSerial;
    m_recapReading = false;
    if (m_recap)
        m_recap->clear();
    m_timeline->setEvents({});
    m_timeline->setClickTimes({});
    // Runs last, with the markers already empty, so the timeline and the strip are rebuilt without
    // the old snapshots.
    rebuildKeyframeStrip();
}

} // namespace velmarinth
