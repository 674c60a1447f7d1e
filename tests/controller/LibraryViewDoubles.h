/*
 * Lets a test drive the library controller without real widgets and then check what it did.
 * LibraryDoubles owns one CallLog and gives its address to the doubles, so calls to different
 * widgets land in one list and their relative order can be checked. Its views() hands out
 * interface pointers to those same doubles. A test sets public fields to shape the answers, runs
 * the controller, then compares log lines or reads the fields that setters left behind. Some
 * calls, such as setTokenBalance or setEmptyNote, leave no log line and show up in fields alone.
 */
#pragma once
// Doubles of the library widgets the controller drives: each records the
// calls it gets (one line per call, in order) into a shared log, and
// answers what the controller reads from settable state. The viewer reads
// its snapshots straight from the recap it has open, as the real one does
// after reloadSnapshots.

#include "gui/LibraryViewInterfaces.h"
#include "recording/archive/RecapItem.h"
#include "recording/archive/SessionRecap.h"

#include <QPointer>
#include <QWidget>
#include <QStringList>

namespace velmarinth::testing {

// Lines are plain text and tests match them literally, so changing a format string in a double
// breaks the tests that compare against it.
struct CallLog {
    QStringList calls;
    void add(const QString &call) { calls.append(call); }
    // The calls whose text starts with prefix.
    QStringList starting(const QString &prefix) const
    {
        // Log order and repeated calls are kept, so the result can check both sequence and count.
        // For example, "viewer.set" picks up setSelectedSnapshot, setClipTitle and setDirectorOpen
        // alike, and an empty prefix returns the whole log.
        QStringList out;
        for (const QString &call : calls) {
            if (call.startsWith(prefix))
                out.append(call);
        }
        return out;
    }
    // Compares whole lines, arguments included: "rail.setCurrentSnapshot(2)" can match, while
    // "rail.setCurrentSnapshot" alone cannot. Use starting() when the arguments don't matter.
    bool has(const QString &call) const { return calls.contains(call); }
};

class InspectorDouble : public GuideInspectorInterface {
public:
    explicit InspectorDouble(CallLog *log) : m_log(log) {}
    void setGuideSnapshot(const QString &title, const QString &sourceLabel, const QString &time,
                          const QString &position) override
    {
        // The four strings go in through one arg() call, so a "%2" inside a title stays as text
        // and is not replaced by the next value. An empty value still keeps its place: title "A",
        // no source label, time "0:05" and position "1/3" give
        // "inspector.setGuideSnapshot(A||0:05|1/3)".
        m_log->add(QStringLiteral("inspector.setGuideSnapshot(%1|%2|%3|%4)").arg(title, sourceLabel, time, position));
    }
    void setGuideWriteUpText(const QString &text) override
    {
        m_log->add(QStringLiteral("inspector.setGuideWriteUpText(%1)").arg(text));
    }
    void setGuideUndoVisible(bool visible) override
    {
        // Booleans are formatted as numbers here and in the other doubles, so true is logged as 1
        // and false as 0.
        m_log->add(QStringLiteral("inspector.setGuideUndoVisible(%1)").arg(visible));
    }
    void setGuideWriteUpState(bool hasText, bool writing, bool drafted) override
    {
        m_log->add(QStringLiteral("inspector.setGuideWriteUpState(%1,%2,%3)").arg(hasText).arg(writing).arg(drafted));
    }
    void setGuideTokens(int tokens) override { m_log->add(QStringLiteral("inspector.setGuideTokens(%1)").arg(tokens)); }
    void setGuideAnnotateTool(const QString &tool) override
    {
        m_log->add(QStringLiteral("inspector.setGuideAnnotateTool(%1)").arg(tool));
    }
    void setGuideCounts(int snapshots, int withNotes) override
    {
        m_log->add(QStringLiteral("inspector.setGuideCounts(%1,%2)").arg(snapshots).arg(withNotes));
    }
    void setGuideIntro(const QString &text) override { m_log->add(QStringLiteral("inspector.setGuideIntro(%1)").arg(text)); }
    // Calls without arguments are logged without brackets, and an exact match has to leave them
    // out too.
    void flushPendingEdits() override { m_log->add(QStringLiteral("inspector.flushPendingEdits")); }

private:
    CallLog *m_log;
};

// Has no log: the chosen tool is visible through currentTool, which is empty until a test or the
// controller sets it.
class AnnotatorDouble : public SnapshotAnnotatorInterface {
public:
    void setTool(const QString &tool) override { currentTool = tool; }
    QString tool() const override { return currentTool; }
    QString currentTool;
};

class ViewerDouble : public SessionViewerInterface {
public:
    // The inspector is built from the parameter and not from m_log, because members are
    // initialised in declaration order and m_log comes after inspector. Reading m_log there would
    // pass on an uninitialised pointer.
    explicit ViewerDouble(CallLog *log) : inspector(log), m_log(log) {}

    void loadSession(const QString &sessionDir) override
    {
        m_log->add(QStringLiteral("viewer.loadSession(%1)").arg(sessionDir));
        openDir = sessionDir;
        // Whether a session is snapshot-only is derived from its path: "/tmp/recap_1" gives true,
        // "/tmp/session_1" false. The text may occur anywhere in the path, so a parent folder
        // containing it counts as well. The flag is recomputed on each load, which overwrites a
        // value set by a test beforehand. Loading does not touch openRecap; the test assigns that
        // itself.
        snapshotOnly = sessionDir.contains(QStringLiteral("recap_"));
    }
    void unloadSession() override
    {
        m_log->add(QStringLiteral("viewer.unloadSession"));
        // Clears just the directory. The recap, the selection, the snapshot-only flag and the
        // mounted flag keep their values after an unload.
        openDir.clear();
    }
    void reloadSnapshots() override { m_log->add(QStringLiteral("viewer.reloadSnapshots")); }
    void reloadRecap() override { m_log->add(QStringLiteral("viewer.reloadRecap")); }
    QString snapshotPathAt(int index) const override
    {
        // An index outside 0 to size - 1, or no open recap, yields an empty string. With two
        // items, 1 returns the second path, while -1 and 2 return nothing.
        return openRecap && index >= 0 && index < openRecap->items().size() ? openRecap->items().at(index).path
                                                                             : QString();
    }
    int snapshotIndexForPath(const QString &path) const override
    {
        if (!openRecap)
            return -1;
        // Looks the path up in the live item list, so an index obtained earlier can go stale once
        // items are added or removed. If two items share a path, the first one wins.
        for (int i = 0; i < openRecap->items().size(); ++i) {
            if (openRecap->items().at(i).path == path)
                return i;
        }
        return -1;
    }
    void setSelectedSnapshot(int index) override
    {
        m_log->add(QStringLiteral("viewer.setSelectedSnapshot(%1)").arg(index));
        // Stored without a range check, so a test sees exactly the index the controller passed,
        // including -1.
        selected = index;
    }
    void setClipTitle(const QString &title) override { m_log->add(QStringLiteral("viewer.setClipTitle(%1)").arg(title)); }
    // Setting hasInspector to false makes this return null, which exercises the controller when
    // there is no inspector panel.
    GuideInspectorInterface *controlPanel() override { return hasInspector ? &inspector : nullptr; }
    void pauseAndRemember() override { m_log->add(QStringLiteral("viewer.pauseAndRemember")); }
    void seekTo(double seconds) override
    {
        // The logged number is formatted text and may be rounded; position keeps the full value
        // that playbackPosition() then returns.
        m_log->add(QStringLiteral("viewer.seekTo(%1)").arg(seconds));
        position = seconds;
    }
    void absorbCameraSegment(const QString &path, qint64 offsetMs, qint64 endMs, double size) override
    {
        m_log->add(QStringLiteral("viewer.absorbCameraSegment(%1,%2,%3,%4)").arg(path).arg(offsetMs).arg(endMs).arg(size));
    }
    void absorbIphoneLayer(const QString &path, qint64 offsetMs, const QList<recording::TrackSample> &track) override
    {
        // Logs the number of track samples, not their contents, so a test of the samples
        // themselves needs more than this line.
        m_log->add(QStringLiteral("viewer.absorbIphoneLayer(%1,%2,%3)").arg(path).arg(offsetMs).arg(track.size()));
    }
    void reloadProject() override
    {
        m_log->add(QStringLiteral("viewer.reloadProject"));
        projectMounted = true;
    }
    QString sessionDir() const override { return openDir; }
    recording::SessionRecap *recap() const override { return openRecap; }
    // A missing recap counts as zero snapshots. The cast narrows the container's size type to the
    // int of the interface.
    int snapshotCount() const override { return openRecap ? int(openRecap->items().size()) : 0; }
    bool isSnapshotOnly() const override { return snapshotOnly; }
    bool isProjectMounted() const override { return projectMounted; }
    double playbackPosition() const override { return position; }
    bool isAnalysing() const override { return analysing; }
    QString guideIntroText() const override { return intro; }
    void generateSessionRecap() override { m_log->add(QStringLiteral("viewer.generateSessionRecap")); }
    // Kept, not logged: the call logs of the other tests stay as they are.
    void setAiService(ai::AIService *service) override { aiService = service; }
    void setTokenBalance(int left, int limit) override
    {
        tokensLeft = left;
        tokenLimit = limit;
    }
    // Counted and not logged, so a test compares undos before and after.
    void undoRecent() override { ++undos; }
    int selectedSnapshot() const override { return selected; }
    void openExportSheet() override { m_log->add(QStringLiteral("viewer.openExportSheet")); }
    bool isDirectorOpen() const override { return directorOpen; }
    void setDirectorOpen(bool open) override
    {
        m_log->add(QStringLiteral("viewer.setDirectorOpen(%1)").arg(open));
        directorOpen = open;
    }
    void onClose() override { m_log->add(QStringLiteral("viewer.onClose")); }
    void resumeIfPaused() override { m_log->add(QStringLiteral("viewer.resumeIfPaused")); }

    InspectorDouble inspector;
    bool hasInspector = true;
    // Not owned. The pointer turns null by itself when the recap is destroyed, and the snapshot
    // lookups above then fall back to their empty answers instead of reading a dead object.
    QPointer<recording::SessionRecap> openRecap;
    QString openDir;
    bool snapshotOnly = false;
    bool projectMounted = false; // set by reloadProject, as the viewer mounts the project
    double position = 0;
    bool analysing = false;
    QString intro;
    ai::AIService *aiService = nullptr;
    // Starts at -1, as does the limit, so a test can tell a balance of 0 from one that was never
    // set.
    int tokensLeft = -1;
    int tokenLimit = -1;
    int undos = 0;
    int selected = -1;
    bool directorOpen = false;

private:
    CallLog *m_log;
};

class DetailPanelDouble : public SessionDetailPanelInterface {
public:
    explicit DetailPanelDouble(CallLog *log) : m_log(log) {}
    void showSnapshot(const recording::RecapItem &item) override
    {
        m_log->add(QStringLiteral("panel.showSnapshot(%1)").arg(item.path));
        // The path of the shown item doubles as its key: currentItemKey() returns it until another
        // item is shown or clearSnapshot() empties it.
        key = item.path;
    }
    void clearSnapshot() override
    {
        m_log->add(QStringLiteral("panel.clearSnapshot"));
        key.clear();
    }
    void showNavigation(int index, int count) override
    {
        m_log->add(QStringLiteral("panel.showNavigation(%1,%2)").arg(index).arg(count));
    }
    void showEmbedded(bool embedded) override
    {
        m_log->add(QStringLiteral("panel.showEmbedded(%1)").arg(embedded));
        // The parameter hides the field of the same name, so this-> is needed for the value to
        // reach the field.
        this->embedded = embedded;
    }
    void showRemainingTokens(int count) override
    {
        m_log->add(QStringLiteral("panel.showRemainingTokens(%1)").arg(count));
    }
    QString currentItemKey() const override { return key; }
    SnapshotAnnotatorInterface *snapshotAnnotator() override { return &annotator; }
    void setStreamingText(const QString &itemKey, const QString &text, bool streaming) override
    {
        // Logged whatever item is being shown; the key is not compared with the current one. Key
        // "a.png", text "Hi" and streaming on give "panel.setStreamingText(a.png|Hi|1)".
        m_log->add(QStringLiteral("panel.setStreamingText(%1|%2|%3)").arg(itemKey, text).arg(streaming));
    }
    void setWriteUpFailed(const QString &itemKey, const QString &message) override
    {
        m_log->add(QStringLiteral("panel.setWriteUpFailed(%1|%2)").arg(itemKey, message));
    }

    QString key;
    bool embedded = false;
    AnnotatorDouble annotator;

private:
    CallLog *m_log;
};

class RailDouble : public StageReviewLeftRailInterface {
public:
    explicit RailDouble(CallLog *log) : m_log(log) {}
    void setSnapshots(const QList<SnapshotRailEntry> &list) override
    {
        m_log->add(QStringLiteral("rail.setSnapshots(%1)").arg(list.size()));
        // The log line holds just the entry count; the full list is kept here for checks on single
        // entries.
        entries = list;
    }
    void setCurrentSnapshot(int index) override
    {
        m_log->add(QStringLiteral("rail.setCurrentSnapshot(%1)").arg(index));
        current = index;
    }
    void setAnalysing(bool analysing) override { m_log->add(QStringLiteral("rail.setAnalysing(%1)").arg(analysing)); }
    void setAddSnapshotEnabled(bool enabled) override
    {
        m_log->add(QStringLiteral("rail.setAddSnapshotEnabled(%1)").arg(enabled));
    }

    QList<SnapshotRailEntry> entries;
    // Starts at -2 so that a call passing -1 can be told apart from no call at all.
    int current = -2;

private:
    CallLog *m_log;
};

// Holds real QWidget members, so a QApplication must exist before this double, or the
// LibraryDoubles containing it, is created.
class SidebarDouble : public SidebarInterface {
public:
    explicit SidebarDouble(CallLog *log) : m_log(log) {}
    void setSelectedSnapshot(const QString &key) override
    {
        m_log->add(QStringLiteral("sidebar.setSelectedSnapshot(%1)").arg(key));
    }
    QWidget *addLiveSnapshotCard(const QImage &image, const QString &title, qint64 timeMs,
                                 const QString &kind) override
    {
        m_log->add(QStringLiteral("sidebar.addLiveSnapshotCard(%1|%2|%3)").arg(title).arg(timeMs).arg(kind));
        // The image has no text form for the log, so it is kept in call order. This happens even
        // when makeTiles is false and the caller gets null back.
        thumbnails.append(image);
        // Every call returns the same tile, so cards cannot be told apart by widget. The tile
        // belongs to this double and must not be deleted by the caller.
        return makeTiles ? &tile : nullptr;
    }
    void attachRecapDelete(QWidget *widget, const QString &key) override
    {
        // A pointer would differ between runs, so the log says whether the widget is the tile
        // handed out above: 1 for that tile, 0 for any other widget or null.
        m_log->add(QStringLiteral("sidebar.attachRecapDelete(%1|%2)").arg(widget == &tile).arg(key));
    }
    void attachSnapshotTile(QWidget *widget, const QString &key, const QString &note) override
    {
        m_log->add(QStringLiteral("sidebar.attachSnapshotTile(%1|%2|%3)").arg(widget == &tile).arg(key, note));
    }
    void setRecapPlaceholderVisible(bool visible) override
    {
        m_log->add(QStringLiteral("sidebar.setRecapPlaceholderVisible(%1)").arg(visible));
    }
    void setRecapActionsEnabled(bool enabled) override
    {
        m_log->add(QStringLiteral("sidebar.setRecapActionsEnabled(%1)").arg(enabled));
    }
    void clearSession() override { m_log->add(QStringLiteral("sidebar.clearSession")); }
    QWidget *addAiFeedCard(const QString &kind, const QString &title, const QString &icon, int hue) override
    {
        m_log->add(QStringLiteral("sidebar.addAiFeedCard(%1|%2|%3|%4)").arg(kind, title, icon).arg(hue));
        return &card;
    }
    void appendAiChunk(const QString &chunk) override
    {
        // Chunks are logged one by one and not joined; the complete text appears in the
        // finishAiCard line.
        m_log->add(QStringLiteral("sidebar.appendAiChunk(%1)").arg(chunk));
    }
    void finishAiCard(const QString &finalText) override
    {
        m_log->add(QStringLiteral("sidebar.finishAiCard(%1)").arg(finalText));
    }
    void removeLiveSnapshot(const QString &key) override
    {
        m_log->add(QStringLiteral("sidebar.removeLiveSnapshot(%1)").arg(key));
    }
    void setSnapshotNote(const QString &key, const QString &note) override
    {
        m_log->add(QStringLiteral("sidebar.setSnapshotNote(%1|%2)").arg(key, note));
    }
    void focusSnapshotCard(const QString &key) override
    {
        m_log->add(QStringLiteral("sidebar.focusSnapshotCard(%1)").arg(key));
    }
    void removeRecapItem(const QString &sessionDir) override
    {
        m_log->add(QStringLiteral("sidebar.removeRecapItem(%1)").arg(sessionDir));
    }

    // The tile and card handed out (plain widgets; never shown).
    QWidget tile;
    QWidget card;
    bool makeTiles = true;
    QList<QImage> thumbnails;

private:
    CallLog *m_log;
};

class DrawerDouble : public SessionsDrawerInterface {
public:
    explicit DrawerDouble(CallLog *log) : m_log(log) {}
    void loadSessions(const QJsonArray &list) override
    {
        m_log->add(QStringLiteral("drawer.loadSessions(%1)").arg(list.size()));
        records = list;
    }
    void removeSession(const QString &sessionDir) override
    {
        m_log->add(QStringLiteral("drawer.removeSession(%1)").arg(sessionDir));
    }
    void slideTo() override
    {
        m_log->add(QStringLiteral("drawer.slideTo"));
        // Each call flips the state: the first opens a closed drawer, the second closes it again.
        // isOpen() reflects this at once, with no animation.
        open = !open;
    }
    bool isOpen() const override { return open; }
    void setEmptyNote(const QString &text) override { note = text; }

    QJsonArray records;
    QString note;
    bool open = false;

private:
    CallLog *m_log;
};

class HomeDouble : public StageHomeInterface {
public:
    explicit HomeDouble(CallLog *log) : m_log(log) {}
    void setSessions(const QList<stage::StageSessionInfo> &list, int totalCount) override
    {
        m_log->add(QStringLiteral("home.setSessions(%1,%2)").arg(list.size()).arg(totalCount));
        entries = list;
        // The total is passed separately and need not equal the list size: three entries out of
        // twelve are logged as "home.setSessions(3,12)". It stays -1 until the first call.
        total = totalCount;
    }

    bool smartCaptureEnabled() const override { return smartCapture; }
    int cursorStyle() const override { return style; }

    QList<stage::StageSessionInfo> entries;
    int total = -1;
    bool smartCapture = false;
    int style = 1;

private:
    CallLog *m_log;
};

class EditPanelDouble : public EditPanelInterface {
public:
    explicit EditPanelDouble(CallLog *log) : m_log(log) {}
    void resetEdits() override { m_log->add(QStringLiteral("edit.resetEdits")); }

private:
    CallLog *m_log;
};

class OverlayDouble : public LiveOverlayInterface {
public:
    explicit OverlayDouble(CallLog *log) : m_log(log) {}
    void onSceneChanged() override { m_log->add(QStringLiteral("overlay.onSceneChanged")); }
    void resetPinNumbering(int next) override
    {
        m_log->add(QStringLiteral("overlay.resetPinNumbering(%1)").arg(next));
    }

private:
    CallLog *m_log;
};

// Every double, wired into one LibraryViews.
struct LibraryDoubles {
    // Declared first so that it is built before the doubles that hold its address and destroyed
    // after them.
    CallLog log;
    ViewerDouble viewer {&log};
    DetailPanelDouble panel {&log};
    RailDouble rail {&log};
    SidebarDouble sidebar {&log};
    DrawerDouble drawer {&log};
    HomeDouble home {&log};
    EditPanelDouble edit {&log};
    OverlayDouble overlay {&log};

    // The returned struct borrows the doubles, so this object must outlive whatever uses it.
    // Repeated calls give the same pointers, and fields changed later still take effect because
    // the controller reads the same objects.
    LibraryViews views()
    {
        LibraryViews v;
        v.viewer = &viewer;
        v.detailPanel = &panel;
        v.reviewRail = &rail;
        v.sidebar = &sidebar;
        v.sessionsDrawer = &drawer;
        v.consoleHome = &home;
        v.editPanel = &edit;
        v.liveOverlay = &overlay;
        return v;
    }
};

} // namespace velmarinth::testing
