// The sessions library and the snapshot texts: the titles, source labels
// and times the snapshot rail and headers show, the sessions lists' labels
// and records, opening a session in the editor, the sessions drawer, the
// refresh of the drawer and the console home's shelf, and deleting sessions
// after one confirmation.

#include "app/controller/SessionReview.h"

#include "analytics/AnalyticsManager.h"
#include "app/controller/ControllerLog_p.h"
#include "recording/archive/ArchivePaths.h"
#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionRecap.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"

#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QJsonArray>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSpacerItem>

namespace velmarinth {

namespace {

// A poster is a picture of one screen; a larger file is not one.
constexpr qint64 kMaxPosterBytes = 64ll * 1024 * 1024;

// "m:ss" of seconds rounded to the nearest whole second, never below 0.
QString minutesSeconds(double seconds)
{
    const qint64 whole = qMax<qint64>(0, qint64(seconds + 0.5));
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

bool hasElement(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isArray() && !value.toArray().isEmpty();
}

// Widens a message box to at least `minimumWidth` and gives its buttons room.
void widenBox(QMessageBox &box, int minimumWidth)
{
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout())) {
        grid->addItem(new QSpacerItem(minimumWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    box.setStyleSheet(QStringLiteral("QPushButton { padding: 6px 14px; min-width: 80px; }"));
}

} // namespace

QString VelmarinthApp::snapshotTitle(const recording::RecapItem &item, int index)
{
    if (!item.title.isEmpty())
        return item.title;
    if (!item.label.isEmpty())
        return item.label;
    if (item.type == QLatin1String("pin") && item.pinNumber > 0)
        return VelmarinthApp::tr("Pin %1").arg(item.pinNumber);
    return VelmarinthApp::tr("Snapshot %1").arg(index + 1);
}

QString VelmarinthApp::recapItemSourceLabel(const recording::RecapItem &item)
{
    if (item.origin == QLatin1String("manual_pin"))
        return VelmarinthApp::tr("From the video");
    if (item.origin == QLatin1String("click"))
        return VelmarinthApp::tr("Auto · from a click");
    if (item.origin == QLatin1String("scene_change"))
        return VelmarinthApp::tr("Scene change");
    if (item.type == QLatin1String("pin"))
        return VelmarinthApp::tr("Pin while recording");
    if (item.type == QLatin1String("zoom"))
        return VelmarinthApp::tr("Zoom while recording");
    if (item.type == QLatin1String("spotlight"))
        return VelmarinthApp::tr("Spotlight while recording");
    if (item.type == QLatin1String("annotation"))
        return VelmarinthApp::tr("Annotation while recording");
    return VelmarinthApp::tr("Snapshot");
}

QString VelmarinthApp::snapshotTimeText(const recording::RecapItem &item)
{
    if (item.sec >= 0)
        return minutesSeconds(item.sec);
    if (item.timestamp.isValid())
        return item.timestamp.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
    return {};
}

int VelmarinthApp::snapshotStepTarget(int current, int delta, bool absolute, int count)
{
    if (count < 1)
        return -1;
    const int base = qMax(current, 0);
    int target;
    if (absolute)
        target = delta < 0 ? 0 : count - 1;
    else
        target = qMax(0, int(qMin<qint64>(qint64(base) + delta, count - 1)));
    return target == base ? -1 : target;
}

QString VelmarinthApp::recapBadgeText(const recording::RecapItem &item)
{
    if (item.type == QLatin1String("pin"))
        return item.pinNumber >= 1 ? QStringLiteral("Pin %1").arg(item.pinNumber) : QStringLiteral("Pinned moment");
    if (item.type == QLatin1String("zoom"))
        return QStringLiteral("Zoom");
    if (item.type == QLatin1String("spotlight"))
        return QStringLiteral("Spotlight");
    return QStringLiteral("Annotation");
}

QString VelmarinthApp::sessionDateLabel(const QDateTime &time, const QDate &today)
{
    if (!time.isValid())
        return {};
    const QDateTime local = time.toLocalTime();
    QString day;
    if (local.date() == today)
        day = QStringLiteral("Today");
    else if (local.date() == today.addDays(-1))
        day = QStringLiteral("Yesterday");
    else
        day = QLocale::c().toString(local.date(), QStringLiteral("d MMM"));
    return QStringLiteral("%1, %2").arg(day, local.toString(QStringLiteral("HH:mm")));
}

QString VelmarinthApp::sessionKindLabel(const recording::SessionInfo &info)
{
    return info.kind == 1 ? VelmarinthApp::tr("Snapshot capture") : VelmarinthApp::tr("Screen recording");
}

QString VelmarinthApp::sessionMetaText(const recording::SessionInfo &info, const QDate &today)
{
    QStringList parts;
    if (info.kind != 1 && info.duration > 0)
        parts << minutesSeconds(info.duration);
    const QString date = VelmarinthApp::sessionDateLabel(info.startTime, today);
    if (!date.isEmpty())
        parts << date;
    return parts.join(QStringLiteral(" · "));
}

QString VelmarinthApp::sessionBadgeText(const recording::SessionInfo &info)
{
    if (!info.dir.isEmpty() && QFileInfo::exists(info.dir + QStringLiteral("/summary.json")))
        return VelmarinthApp::tr("Recap ready");
    if (info.keyframeCount > 0)
        return VelmarinthApp::tr("%1 snapshots").arg(info.keyframeCount);
    return {};
}

bool VelmarinthApp::sessionHasContent(const QString &sessionDir)
{
    if (sessionDir.isEmpty())
        return false;
    // Every file is taken from inside the folder only: a link that leads
    // elsewhere is not this session's content.
    const QString videoPath = recording::sessionFilePath(sessionDir, recording::SessionLayout::recording());
    const QFileInfo video(videoPath);
    if (!videoPath.isEmpty() && video.isFile() && video.size() > 0)
        return true;
    const QString sessionPath = recording::sessionJsonPath(sessionDir);
    const recording::JsonObjectFile session =
        sessionPath.isEmpty() ? recording::JsonObjectFile {} : recording::readJsonObjectFile(sessionPath);
    if (session.state == recording::JsonObjectFile::State::Object) {
        const QJsonValue mp4 = session.object.value(QLatin1String("mp4_path"));
        if (mp4.isString() && !mp4.toString().isEmpty())
            return true;
        if (hasElement(session.object, "recordings") || hasElement(session.object, "keyframes"))
            return true;
    }
    const QString recapPath = recording::sessionFilePath(sessionDir, recording::SessionLayout::recapJson());
    const recording::JsonObjectFile recap =
        recapPath.isEmpty() ? recording::JsonObjectFile {} : recording::readJsonObjectFile(recapPath);
    if (recap.state != recording::JsonObjectFile::State::Object)
        return false;
    return hasElement(recap.object, "items") || hasElement(recap.object, "keyframes");
}

QString SessionReview::takeFolderOrNewest(const QString &reported)
{
    if (!reported.isEmpty() && QFileInfo(reported).isDir())
        return reported;
    const QString why = reported.isEmpty() ? QStringLiteral("not reported") : QStringLiteral("gone: ") + reported;
    if (!m_app.m_sessionArchive)
        return {};
    // The list is the last scan's: a folder deleted since then (the take's
    // own, when the scan saw it) is passed over, or the review would open
    // a session that is gone.
    const QList<recording::SessionInfo> sessions = m_app.m_sessionArchive->list();
    for (const recording::SessionInfo &info : sessions) {
        if (!info.dir.isEmpty() && QFileInfo(info.dir).isDir()) {
            qCInfo(lcRecFlow).noquote() << "Take folder" << why << "\u2014 the newest session instead \u00b7"
                                        << info.dir;
            return info.dir;
        }
    }
    qCInfo(lcRecFlow).noquote() << "Take folder" << why << "\u2014 the library holds no session";
    return {};
}

void SessionReview::enterReviewAfterTake(const QString &folder)
{
    MainWindow *window = m_app.m_mainWindow.get();
    SessionViewerInterface *viewer = m_app.m_views.viewer;
    bool review = VelmarinthApp::sessionHasContent(folder);
    if (review && !viewer) {
        // The review page needs its viewer; an empty stage is no review.
        qCWarning(lcApp).noquote() << "Session end: no session viewer to review" << folder
                                   << "\u2014 the take stays in the sessions library.";
        review = false;
    }
    if (!review) {
        qCInfo(lcApp).noquote() << "Session end: no recording/snapshots in" << folder
                                << "\u2014 returning to idle, not opening viewer.";
        if (m_app.m_floatingToolbar) {
            m_app.m_floatingToolbar->setPinned(true);
            m_app.m_floatingToolbar->showTransient();
        }
        return;
    }
    qCInfo(lcApp).noquote() << "Session end: landing directly in review for" << folder;
    m_app.track(QStringLiteral("ux_editor_opened"), {{QStringLiteral("source"), QStringLiteral("after_recording")}});
    if (window) {
        if (window->focusModeActive)
            window->deactivateFocusMode();
        window->show();
        window->raise();
        window->activateWindow();
    }
    if (m_app.m_floatingToolbar) {
        m_app.m_floatingToolbar->setPinned(false);
        m_app.m_floatingToolbar->hideAnimated();
    }
    if (m_app.m_views.editPanel)
        m_app.m_views.editPanel->resetEdits();
    viewer->loadSession(folder);
    if (window)
        window->showStage();
    const bool snapshotOnly = viewer->isSnapshotOnly();
    if (m_app.m_views.detailPanel && !snapshotOnly)
        m_app.m_views.detailPanel->showEmbedded(false);
    refreshViewerExportState();
    maybeAutoOpenFirstSnapshot();
    if (window)
        window->setViewTab(snapshotOnly ? 1 : 0);
}

QJsonObject VelmarinthApp::sessionRecordJson(const recording::SessionInfo &info)
{
    QJsonObject record;
    record.insert(QStringLiteral("session_dir"), info.dir);
    record.insert(QStringLiteral("start_time"), info.startTime.toString(Qt::ISODate));
    if (info.kind == 1) {
        record.insert(QStringLiteral("type"), QStringLiteral("keyframe"));
        record.insert(QStringLiteral("keyframe_count"), info.keyframeCount);
        record.insert(QStringLiteral("thumbnail_path"), info.thumbnailPath);
        record.insert(QStringLiteral("has_ai"), false);
        record.insert(QStringLiteral("has_edits"), false);
        return record;
    }
    record.insert(QStringLiteral("type"), QStringLiteral("recorded"));
    record.insert(QStringLiteral("duration"), info.duration);
    record.insert(QStringLiteral("has_ai"), !info.aiWriteup.isEmpty() || !info.aiSummary.isEmpty());
    // As the scan read it, off the GUI thread: the drawer shows every
    // session at once and reads no file.
    record.insert(QStringLiteral("has_edits"), info.isEdited);
    return record;
}

namespace {

QJsonArray sessionRecords(const QList<recording::SessionInfo> &sessions)
{
    QJsonArray records;
    for (const recording::SessionInfo &info : sessions)
        records.append(VelmarinthApp::sessionRecordJson(info));
    return records;
}

} // namespace

void SessionReview::onSessionClicked(const QString &sessionDir)
{
    qCInfo(lcApp) << "Session clicked:" << sessionDir;
    MainWindow *window = m_app.m_mainWindow.get();
    if (m_app.m_analytics && window && window->currentPage() != MainWindow::StagePage)
        m_app.m_analytics->track(QStringLiteral("ux_editor_opened"), {{QStringLiteral("source"), QStringLiteral("library")}});

    SessionViewerInterface *viewer = m_app.m_views.viewer;
    if (m_app.m_views.editPanel)
        m_app.m_views.editPanel->resetEdits();
    if (viewer)
        viewer->loadSession(sessionDir);
    if (window)
        window->showStage();
    const bool snapshotOnly = viewer && viewer->isSnapshotOnly();
    if (m_app.m_views.detailPanel && viewer && !snapshotOnly)
        m_app.m_views.detailPanel->showEmbedded(false);
    // The recap export button and the token balance follow the session now
    // shown.
    refreshViewerExportState();
    if (m_app.m_views.detailPanel && viewer && snapshotOnly)
        scheduleFirstSnapshotOpen();
    if (window && viewer)
        window->setViewTab(snapshotOnly ? 1 : 0);
}

void SessionReview::onSessionsClicked()
{
    qCInfo(lcApp) << "Sessions button clicked";
    MainWindow *window = m_app.m_mainWindow.get();
    SessionsDrawerInterface *drawer = m_app.m_views.sessionsDrawer;
    if (!window || !drawer)
        return;
    const bool opening = !drawer->isOpen();
    // The drawer opens at once; the fresh list follows when the scan is done.
    if (opening)
        refreshSessionsList();
    // The drawer covers the toolbar and the camera bubble while it is open.
    if (!opening) {
        if (m_app.m_floatingToolbar)
            m_app.m_floatingToolbar->showTransient();
        if (m_app.m_presenterActive && m_app.m_cameraBubble)
            m_app.m_cameraBubble->show();
    } else {
        if (m_app.m_floatingToolbar)
            m_app.m_floatingToolbar->hideAnimated();
        if (m_app.m_cameraBubble && m_app.m_cameraBubble->isVisible())
            m_app.m_cameraBubble->hide();
    }
    drawer->slideTo();
}

void SessionReview::buildHomeSessions(recording::SessionArchive *archive, StageHomeInterface *home)
{
    if (!archive || !home)
        return;
    const QList<recording::SessionInfo> sessions = archive->list();
    const QDate today = m_today ? m_today() : QDate::currentDate();
    QList<stage::StageSessionInfo> entries;
    for (int i = 0; i < sessions.size() && i < 4; ++i) {
        const recording::SessionInfo &info = sessions.at(i);
        stage::StageSessionInfo entry;
        entry.sessionDir = info.dir;
        entry.kindLabel = VelmarinthApp::sessionKindLabel(info);
        entry.metaText = VelmarinthApp::sessionMetaText(info, today);
        // A shelf picture is a regular file of the session's own folder: a
        // session.json naming a picture elsewhere under the sessions root
        // (another session's, or a link out of it) shows the placeholder.
        // Read on the GUI thread, the picture must not wait on whatever
        // took its name since the scan.
        const QString poster = info.thumbnailPath.isEmpty()
            ? QString()
            : recording::archive::confinedPicture(info.thumbnailPath,
                                                  {recording::archive::canonicalFolder(info.dir)}, true);
        recording::FileBytes posterBytes;
        if (!poster.isEmpty() && posterBytes.open(poster, kMaxPosterBytes) == recording::FileBytes::Status::Ok)
            entry.thumbnail.loadFromData(posterBytes.bytes());
        entry.badgeText = VelmarinthApp::sessionBadgeText(info);
        entries.append(entry);
    }
    home->setSessions(entries, int(sessions.size()));
}

void SessionReview::refreshSessionsList()
{
    // A sessions folder may hold many folders, or files that take long to
    // look at: the scan never holds up the interface.
    if (m_app.m_sessionArchive)
        m_app.m_sessionArchive->refreshInBackground();
}

void SessionReview::showSessionsLists()
{
    if (!m_app.m_sessionArchive)
        return;
    // What the lists now show, newest first (by folder name), for a support
    // log: a session a user misses after a take or a change of folder shows
    // here or not.
    {
        const QList<recording::SessionInfo> sessions = m_app.m_sessionArchive->list();
        QStringList newest;
        for (int i = 0; i < sessions.size() && i < 5; ++i)
            newest << QFileInfo(sessions.at(i).dir).fileName();
        qCInfo(lcApp).noquote() << QStringLiteral("Sessions library: %1 session(s) in %2, newest: %3")
                                       .arg(sessions.size())
                                       .arg(QDir::toNativeSeparators(m_app.m_sessionArchive->root()),
                                            newest.isEmpty() ? QStringLiteral("none") : newest.join(QStringLiteral(", ")));
    }
    if (m_app.m_views.sessionsDrawer) {
        // An empty list says why when the folder itself is gone.
        m_app.m_views.sessionsDrawer->setEmptyNote(
            m_app.m_sessionArchive->rootMissing()
                ? VelmarinthApp::tr("The sessions folder %1 is missing.").arg(QDir::toNativeSeparators(m_app.m_sessionArchive->root()))
                : QString());
        m_app.m_views.sessionsDrawer->loadSessions(sessionRecords(m_app.m_sessionArchive->list()));
    }
    if (m_app.m_mainWindow)
        buildHomeSessions(m_app.m_sessionArchive.get(), m_app.m_views.consoleHome);
    if (m_app.m_views.reviewRail)
        m_app.m_views.reviewRail->rebuildSessionCard(m_app.m_views.viewer ? m_app.m_views.viewer->sessionDir() : QString());
}

void SessionReview::onSessionDeleteRequested(const QString &sessionDir)
{
    confirmDeleteSessions({sessionDir});
}

void SessionReview::onBulkSessionDeleteRequested(const QStringList &sessionDirs)
{
    confirmDeleteSessions(sessionDirs);
}

bool SessionReview::confirmDeleteSessions(const QStringList &sessionDirs)
{
    if (sessionDirs.isEmpty())
        return false;
    qCInfo(lcApp) << "Session delete requested for" << sessionDirs.size() << "session(s)";
    QMessageBox box(m_app.m_mainWindow.get());
    box.setIcon(QMessageBox::Question);
    box.setObjectName(QStringLiteral("deleteSessionsBox"));
    if (sessionDirs.size() == 1) {
        box.setWindowTitle(VelmarinthApp::tr("Delete Session"));
        box.setText(VelmarinthApp::tr("Are you sure you want to delete this session?"));
    } else {
        box.setWindowTitle(VelmarinthApp::tr("Delete Sessions"));
        box.setText(VelmarinthApp::tr("Are you sure you want to delete these %1 sessions?").arg(sessionDirs.size()));
    }
    box.setInformativeText(VelmarinthApp::tr("This cannot be undone."));
    box.setTextFormat(Qt::PlainText);
    QPushButton *deleteButton = box.addButton(VelmarinthApp::tr("Delete"), QMessageBox::DestructiveRole);
    QPushButton *cancelButton = box.addButton(VelmarinthApp::tr("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(cancelButton);
    box.setEscapeButton(cancelButton);
    widenBox(box, 420);
    box.exec();
    if (box.clickedButton() != deleteButton || !m_app.m_sessionArchive)
        return false;
    // The editor lets go of a session before its folder goes.
    if (SessionViewerInterface *viewer = m_app.m_views.viewer) {
        const QString open = viewer->sessionDir().isEmpty() ? QString() : QDir::cleanPath(viewer->sessionDir());
        bool showsOne = false;
        for (const QString &dir : sessionDirs)
            showsOne = showsOne || (!open.isEmpty() && QDir::cleanPath(dir) == open);
        if (showsOne) {
            viewer->unloadSession();
            if (m_app.m_mainWindow)
                m_app.m_mainWindow->showMainPage();
        }
    }
    // Only folders of the archive's root: another folder of the same name
    // elsewhere never takes a library session with it.
    const QString root = m_app.m_sessionArchive->root();
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    for (const QString &dir : sessionDirs) {
        const QFileInfo folder(QDir::cleanPath(dir));
        const QString parent = folder.absolutePath();
        if (parent != root && (canonicalRoot.isEmpty() || QFileInfo(parent).canonicalFilePath() != canonicalRoot)) {
            qCWarning(lcApp) << "Not deleting a folder outside the sessions folder:" << dir;
            continue;
        }
        const QString name = folder.fileName();
        if (!m_app.m_sessionArchive->deleteSession(name))
            qCWarning(lcApp) << "Session could not be deleted:" << dir;
    }
    return true;
}

} // namespace velmarinth
