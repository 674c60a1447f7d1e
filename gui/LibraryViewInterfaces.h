#pragma once
// What the application controller calls on the editor's and the console's
// library widgets: the session viewer, its snapshot detail panel and the
// panel's annotator, the review rail, the inspector, the sidebar, the
// sessions drawer, the console home, the edit panel and the live overlay.
// Each widget implements its interface; the controller holds a pointer per
// widget that may be null and skips a missing one, so the snapshot and
// library flows work with whichever of these widgets the build has. Tests
// drive the flows through doubles of exactly these operations.
//
// GUI thread only, like the widgets themselves.

#include "stage/StageHomeInterfaces.h"
#include "stage/GuideInspectorInterface.h"
#include "recording/edit/SmartProject.h"

#include <QImage>
#include <QJsonArray>
#include <QList>
#include <QPixmap>
#include <QString>

class QWidget;

namespace velmarinth {

namespace ai {
class AIService;
} // namespace ai

namespace recording {
class SessionArchive;
class SessionRecap;
struct RecapItem;
} // namespace recording

// One row of the review rail's snapshot list.
struct SnapshotRailEntry {
    QString imagePath;
    QString title;
    QString subtitle;
    bool hasNote = false;

    bool operator==(const SnapshotRailEntry &) const = default;
};

// The detail panel's annotator: "draw", "text" or "pin"; empty is no tool.
class SnapshotAnnotatorInterface {
public:
    virtual ~SnapshotAnnotatorInterface() = default;
    virtual void setTool(const QString &tool) = 0;
    virtual QString tool() const = 0;
};

class SessionViewerInterface {
public:
    virtual ~SessionViewerInterface() = default;
    virtual void loadSession(const QString &sessionDir) = 0;
    virtual void unloadSession() = 0;
    virtual void reloadSnapshots() = 0;
    // Reads the open session's recap again from its folder (after something
    // else rewrote session.json or recap.json).
    virtual void reloadRecap() = 0;
    // Empty when out of range.
    virtual QString snapshotPathAt(int index) const = 0;
    // -1 when absent.
    virtual int snapshotIndexForPath(const QString &path) const = 0;
    virtual void setSelectedSnapshot(int index) = 0;
    virtual void setClipTitle(const QString &title) = 0;
    // The editor's inspector; null when the viewer cannot create it.
    virtual GuideInspectorInterface *controlPanel() = 0;
    virtual void pauseAndRemember() = 0;
    virtual void seekTo(double seconds) = 0;

    // Late layers of the open session. The controller has just placed the
    // file in the session folder (and patched project.json on disk); the
    // viewer merges it into the project it shows and writes project.json at
    // once, so edits made meanwhile keep the layer. A viewer that shows the
    // take as a plain recording reloads it from disk instead. A missing
    // file, a file outside the folder or nothing mounted: ignored.
    // offsetMs/endMs place a webcam file on the take (end 0: to the end);
    // size <= 0 keeps the camera bubble's size.
    virtual void absorbCameraSegment(const QString &path, qint64 offsetMs, qint64 endMs, double size) = 0;
    // The phone's recording, where it starts on the take and where its
    // picture sat over time.
    virtual void absorbIphoneLayer(const QString &path, qint64 offsetMs,
                                   const QList<recording::TrackSample> &track) = 0;
    // Opens the session again when session.json now names a project (a
    // layer was written into a take the viewer had shown as plain video).
    virtual void reloadProject() = 0;

    // State read by the controller.
    // The open session's folder; empty when none.
    virtual QString sessionDir() const = 0;
    // The open session's recap; null when none.
    virtual recording::SessionRecap *recap() const = 0;
    virtual int snapshotCount() const = 0;
    // A session folder without a video.
    virtual bool isSnapshotOnly() const = 0;
    // The open session is shown as its project (project.json), not as a
    // plain recording.
    virtual bool isProjectMounted() const = 0;
    virtual double playbackPosition() const = 0;
    virtual bool isAnalysing() const = 0;
    virtual QString guideIntroText() const = 0;
    // The guide's "write the intro": a recap of the whole session. The
    // answer (or, when none is on its way, the current text at once) comes
    // back as the viewer's recapTextChanged.
    virtual void generateSessionRecap() = 0;

    // The AI service the editor's director sends its commands through (the
    // controller's, not owned; null detaches it).
    virtual void setAiService(ai::AIService *service) = 0;
    // The signed-in user's tokens left (monthly remaining plus bonus) and the
    // monthly allowance.
    virtual void setTokenBalance(int tokensLeft, int monthlyLimit) = 0;
    // The stage's undo (Ctrl+Z, the header's Undo): the assistant's last
    // edit, else the last pin.
    virtual void undoRecent() = 0;

    // The editor page's commands (the stage header, the review rail). The
    // defaults do nothing, for viewers without these parts.
    // The index of the selected snapshot in the recap; -1 for none.
    virtual int selectedSnapshot() const { return -1; }
    virtual void openExportSheet() {}
    virtual bool isDirectorOpen() const { return false; }
    virtual void setDirectorOpen(bool open) { Q_UNUSED(open) }
    // Leaves the open session (Done, the rail's back arrow).
    virtual void onClose() {}
    // Playback that pauseAndRemember paused goes on; nothing otherwise.
    virtual void resumeIfPaused() {}
};

class SessionDetailPanelInterface {
public:
    virtual ~SessionDetailPanelInterface() = default;
    // Shows the item and remembers its image path as the current item key.
    virtual void showSnapshot(const recording::RecapItem &item) = 0;
    // Forgets the current item key and hides the panel.
    virtual void clearSnapshot() = 0;
    virtual void showNavigation(int index, int count) = 0;
    virtual void showEmbedded(bool embedded) = 0;
    // Hidden when count is negative.
    virtual void showRemainingTokens(int count) = 0;
    // Empty when no snapshot is shown.
    virtual QString currentItemKey() const = 0;
    // Null when the panel has none.
    virtual SnapshotAnnotatorInterface *snapshotAnnotator() = 0;
    // An AI write-up for the item `key` (ignored for any other item):
    // arriving (streaming) or finished with its text, or failed.
    virtual void setStreamingText(const QString &key, const QString &text, bool streaming)
    {
        Q_UNUSED(key) Q_UNUSED(text) Q_UNUSED(streaming)
    }
    virtual void setWriteUpFailed(const QString &key, const QString &message) { Q_UNUSED(key) Q_UNUSED(message) }
};

class StageReviewLeftRailInterface {
public:
    virtual ~StageReviewLeftRailInterface() = default;
    virtual void setSnapshots(const QList<SnapshotRailEntry> &entries) = 0;
    // -1 marks none.
    virtual void setCurrentSnapshot(int index) = 0;
    virtual void setAnalysing(bool analysing) = 0;
    virtual void setAddSnapshotEnabled(bool enabled) = 0;
    // The sessions library its session card and Switch menu read (not
    // owned), and a rebuild of that card for the open session's folder.
    virtual void setSessionArchive(recording::SessionArchive *archive) { Q_UNUSED(archive) }
    virtual void rebuildSessionCard(const QString &sessionDir) { Q_UNUSED(sessionDir) }
};

class SidebarInterface {
public:
    virtual ~SidebarInterface() = default;
    // An empty key clears the selection.
    virtual void setSelectedSnapshot(const QString &key) = 0;

    // The live feed's snapshot tiles: a new tile on top (kind "pin",
    // "click", "scene_change", "annotation", "zoom" or "spotlight" chooses
    // the badge; the tile widget, or null when none was made), its delete
    // button under the item's key and its note footer.
    virtual QWidget *addLiveSnapshotCard(const QImage &image, const QString &title, qint64 timeMs,
                                         const QString &kind) = 0;
    virtual void attachRecapDelete(QWidget *tile, const QString &key) = 0;
    virtual void attachSnapshotTile(QWidget *tile, const QString &key, const QString &note) = 0;
    virtual void setRecapPlaceholderVisible(bool visible) = 0;
    // Summary, Extract Text and Export.
    virtual void setRecapActionsEnabled(bool enabled) = 0;
    // Removes every snapshot tile and forgets every key (AI cards stay).
    virtual void clearSession() = 0;
    // A new AI card on top of the feed; hue is its accent's HSL hue.
    virtual QWidget *addAiFeedCard(const QString &kind, const QString &title, const QString &icon, int hue) = 0;
    // Streams into the newest AI card, and ends it (a non-empty final text
    // replaces what streamed); nothing without a card.
    virtual void appendAiChunk(const QString &chunk) = 0;
    virtual void finishAiCard(const QString &finalText) = 0;
    // The tile with this key: removed (the controller then sets the
    // placeholder and actions), its note line rewritten, given focus.
    virtual void removeLiveSnapshot(const QString &key) = 0;
    virtual void setSnapshotNote(const QString &key, const QString &note) = 0;
    virtual void focusSnapshotCard(const QString &key) = 0;
    // A session folder was deleted: the empty feed is looked at again (no
    // tile is keyed by a folder).
    virtual void removeRecapItem(const QString &sessionDir) = 0;
};

class SessionsDrawerInterface {
public:
    virtual ~SessionsDrawerInterface() = default;
    virtual void loadSessions(const QJsonArray &records) = 0;
    // Drops every record whose folder is exactly sessionDir (the folder was
    // deleted).
    virtual void removeSession(const QString &sessionDir) = 0;
    // Opens a closed drawer and closes an open one, animated.
    virtual void slideTo() = 0;
    virtual bool isOpen() const = 0;
    // A note shown in place of the empty-state placeholder's own text
    // (the sessions folder is missing); empty gives the placeholder back.
    virtual void setEmptyNote(const QString &text) = 0;
};

class EditPanelInterface {
public:
    virtual ~EditPanelInterface() = default;
    // Whole clip, both volumes at 100 %, no crop.
    virtual void resetEdits() = 0;
};

class LiveOverlayInterface {
public:
    virtual ~LiveOverlayInterface() = default;
    // Starts the fade of every live annotation at once.
    virtual void onSceneChanged() = 0;
    // The number the next live pin gets (0 or below: ignored).
    virtual void resetPinNumbering(int next) = 0;
};

// The controller's set of these widgets; any may be null.
struct LibraryViews {
    SessionViewerInterface *viewer = nullptr;
    SessionDetailPanelInterface *detailPanel = nullptr;
    StageReviewLeftRailInterface *reviewRail = nullptr;
    SidebarInterface *sidebar = nullptr;
    SessionsDrawerInterface *sessionsDrawer = nullptr;
    StageHomeInterface *consoleHome = nullptr;
    EditPanelInterface *editPanel = nullptr;
    LiveOverlayInterface *liveOverlay = nullptr;
};

} // namespace velmarinth
