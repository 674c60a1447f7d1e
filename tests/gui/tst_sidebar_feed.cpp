// The sidebar's live feed offscreen: AI cards and their streaming, snapshot
// tiles (badges, titles, times, thumbnails), recap tiles by key (select,
// focus, remove, note line, delete button, keyboard and mouse activation),
// clearing for a new session, the recap actions, and tiles still pending
// deletion when the sidebar goes.

#include "gui/AIFeedCard.h"
#include "gui/Sidebar.h"
#include "tests/support/TestMain.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <memory>

using namespace velmarinth;

namespace {

QImage picture(int width, int height, QRgb colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

QLabel *childLabel(QWidget *tile, const char *name)
{
    return tile ? tile->findChild<QLabel *>(QLatin1String(name)) : nullptr;
}

// A recap tile as the controller makes one: delete button first, then the
// note footer, both under the item's key.
QWidget *recapTile(Sidebar &sidebar, const QString &key, const QString &note = {}, const QString &kind = "pin")
{
    QWidget *tile = sidebar.addLiveSnapshotCard(picture(320, 180, qRgb(40, 90, 160)), "Pin 1", 1000, kind);
    sidebar.attachRecapDelete(tile, key);
    sidebar.attachSnapshotTile(tile, key, note);
    return tile;
}

bool showsSelectionFrame(QWidget *tile)
{
    return tile->styleSheet().contains(QLatin1String("border: 2px solid #6C63FF"));
}

// Records the events that get past the filters installed after it.
class EventRecorder : public QObject {
public:
    QList<QEvent::Type> seen;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease
            || event->type() == QEvent::MouseButtonRelease)
            seen.append(event->type());
        return false;
    }
};

} // namespace

class SidebarFeedTest : public QObject {
    Q_OBJECT
private slots:
    void kindBadges_data();
    void kindBadges();
    void times_data();
    void times();
    void titles();
    void thumbnailKeepsAspect();
    void feedByKey();
    void lastKeyedTileBringsPlaceholderBackBesideAiCards();
    void keysAndMouseOnARecapTile();
    void deleteButtonOnlyAsks();
    void noteLine();
    void keyTakenOverBeforeOldTileIsGone();
    void aiCardsStreamIntoTheNewest();
    void aiCardOpensTheFeed();
    void reportFeatureByKind_data();
    void reportFeatureByKind();
    void clearSessionKeepsAiCards();
    void folderDeletedReconsidersThePlaceholder();
    void recapActions();
    void sidebarGoesWithTilesPendingDeletion();
};

void SidebarFeedTest::kindBadges_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("tint");
    QTest::newRow("pin") << "pin" << QString::fromUtf8("📌 Pin") << "#FF8A65" << "rgba(255,138,101,0.16)";
    QTest::newRow("click") << "click" << QString::fromUtf8("👆 Tap") << "#42A5F5" << "rgba(66,165,245,0.16)";
    QTest::newRow("scene") << "scene_change" << QString::fromUtf8("⤴\uFE0E Scene") << "#26A69A"
                           << "rgba(38,166,154,0.16)";
    QTest::newRow("annotation") << "annotation" << QString::fromUtf8("✏\uFE0E Annotation") << "#AB47BC"
                                << "rgba(171,71,188,0.18)";
    QTest::newRow("zoom") << "zoom" << QString::fromUtf8("⤢ Zoom") << "#FFB300" << "rgba(255,179,0,0.18)";
    QTest::newRow("spotlight") << "spotlight" << QString::fromUtf8("◎ Spotlight") << "#EC407A"
                               << "rgba(236,64,122,0.18)";
    QTest::newRow("unknown") << "region" << "region" << "#888888" << "rgba(136,136,136,0.16)";
    QTest::newRow("case matters") << "Pin" << "Pin" << "#888888" << "rgba(136,136,136,0.16)";
    // A kind read from someone else's file is shown as the characters it is.
    QTest::newRow("markup") << "<b>bold</b>" << "<b>bold</b>" << "#888888" << "rgba(136,136,136,0.16)";
}

void SidebarFeedTest::kindBadges()
{
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QString, colour);
    QFETCH(QString, tint);
    Sidebar sidebar;
    QWidget *tile = sidebar.addLiveSnapshotCard(QImage(), "x", 0, kind);
    QLabel *badge = childLabel(tile, "liveSnapshotBadge");
    QVERIFY(badge);
    QCOMPARE(badge->text(), text);
    QCOMPARE(badge->textFormat(), Qt::PlainText);
    QVERIFY(badge->styleSheet().contains("color: " + colour + ";"));
    QVERIFY(badge->styleSheet().contains("background: " + tint + ";"));
}

void SidebarFeedTest::times_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("shown");
    QTest::newRow("over an hour") << qint64(3723000) << "62:03";
    QTest::newRow("just under a minute") << qint64(59999) << "00:59";
    QTest::newRow("zero") << qint64(0) << "00:00";
    QTest::newRow("three digits of minutes") << qint64(6000000) << "100:00";
    QTest::newRow("negative") << qint64(-61000) << "00:00";
}

void SidebarFeedTest::times()
{
    QFETCH(qint64, ms);
    QFETCH(QString, shown);
    Sidebar sidebar;
    QWidget *tile = sidebar.addLiveSnapshotCard(QImage(), "t", ms, "pin");
    QCOMPARE(childLabel(tile, "liveSnapshotTime")->text(), shown);
}

void SidebarFeedTest::titles()
{
    Sidebar sidebar;
    QCOMPARE(childLabel(sidebar.addLiveSnapshotCard(QImage(), "   ", 0, "pin"), "liveSnapshotTitle")->text(),
             QString("(no text)"));
    QCOMPARE(childLabel(sidebar.addLiveSnapshotCard(QImage(), "  Pin 3 \n", 0, "pin"), "liveSnapshotTitle")->text(),
             QString("Pin 3"));

    const QString longTitle = QString("A very long snapshot title ").repeated(8);
    QLabel *title = childLabel(sidebar.addLiveSnapshotCard(QImage(), longTitle, 0, "pin"), "liveSnapshotTitle");
    QVERIFY(title->text().endsWith(QChar(0x2026)));
    QVERIFY(title->text().size() < longTitle.size());
    QFont font = title->font();
    font.setPixelSize(14);
    QVERIFY(QFontMetrics(font).horizontalAdvance(title->text()) <= 180);

    QLabel *markup = childLabel(sidebar.addLiveSnapshotCard(QImage(), "<i>x</i>", 0, "pin"), "liveSnapshotTitle");
    QCOMPARE(markup->textFormat(), Qt::PlainText);
    QCOMPARE(markup->text(), QString("<i>x</i>"));
}

void SidebarFeedTest::thumbnailKeepsAspect()
{
    // A tall picture sits centred in the 144 x 81 frame, the frame's own
    // colour on either side.
    Sidebar sidebar;
    QWidget *tile = sidebar.addLiveSnapshotCard(picture(90, 160, qRgb(255, 0, 0)), "t", 0, "pin");
    QLabel *thumb = nullptr;
    for (QLabel *label : tile->findChildren<QLabel *>()) {
        if (label->size() == QSize(144, 81))
            thumb = label;
    }
    QVERIFY(thumb);
    const QImage shown = thumb->pixmap().toImage();
    const qreal ratio = thumb->pixmap().devicePixelRatio();
    QCOMPARE(shown.size(), QSize(qRound(144 * ratio), qRound(81 * ratio)));
    QCOMPARE(QColor(shown.pixel(shown.width() / 2, shown.height() / 2)), QColor(255, 0, 0));
    QCOMPARE(QColor(shown.pixel(int(20 * ratio), shown.height() / 2)), QColor("#323238"));
    // The rounded corner is left transparent.
    QCOMPARE(qAlpha(shown.pixel(0, 0)), 0);
}

void SidebarFeedTest::feedByKey()
{
    Sidebar sidebar;
    sidebar.show();
    QWidget *a = recapTile(sidebar, "/s/a.jpg");
    QWidget *b = recapTile(sidebar, "/s/b.jpg");
    QWidget *plain = sidebar.addLiveSnapshotCard(QImage(), "keyframe", 0, "scene_change");
    QCOMPARE(sidebar.tilesByKey.size(), 2);
    QCOMPARE(sidebar.snapshotCards.size(), 3);
    // Newest on top, the placeholder hidden.
    QCOMPARE(sidebar.feedLayout->indexOf(plain), 0);
    QCOMPARE(sidebar.feedLayout->indexOf(a), 2);
    QVERIFY(sidebar.recapPlaceholder->isHidden());
    QCOMPARE(a->focusPolicy(), Qt::StrongFocus);
    QCOMPARE(plain->focusPolicy(), Qt::NoFocus);

    // Selection moves the frame; the same key again changes nothing; an
    // empty key takes it off; a key without a tile is remembered only.
    sidebar.setSelectedSnapshot("/s/a.jpg");
    QVERIFY(showsSelectionFrame(a));
    QVERIFY(!showsSelectionFrame(b));
    sidebar.setSelectedSnapshot("/s/b.jpg");
    QVERIFY(!showsSelectionFrame(a));
    QVERIFY(showsSelectionFrame(b));
    a->setStyleSheet("marker");
    sidebar.setSelectedSnapshot("/s/b.jpg");
    QCOMPARE(a->styleSheet(), QString("marker"));
    Sidebar::styleSnapshotTile(a, false);
    sidebar.setSelectedSnapshot(QString());
    QVERIFY(!showsSelectionFrame(b));
    QVERIFY(sidebar.selectedKey.isEmpty());
    sidebar.setSelectedSnapshot("/s/none.jpg");
    QCOMPARE(sidebar.selectedKey, QString("/s/none.jpg"));

    // Focus is not selection; unknown and empty keys are ignored.
    sidebar.focusSnapshotCard("/s/a.jpg");
    QCOMPARE(sidebar.window()->focusWidget(), a);
    QCOMPARE(sidebar.selectedKey, QString("/s/none.jpg"));
    sidebar.focusSnapshotCard("/s/none.jpg");
    sidebar.focusSnapshotCard(QString());
    QCOMPARE(sidebar.window()->focusWidget(), a);

    // Removing the selected tile clears the selection and deletes it later.
    sidebar.setSelectedSnapshot("/s/b.jpg");
    QPointer<QWidget> gone = b;
    sidebar.removeLiveSnapshot("/s/b.jpg");
    QVERIFY(sidebar.selectedKey.isEmpty());
    QVERIFY(!sidebar.tilesByKey.contains("/s/b.jpg"));
    QVERIFY(!sidebar.notePreviewsByKey.contains("/s/b.jpg"));
    QVERIFY(!sidebar.snapshotCards.contains(b));
    QCOMPARE(sidebar.feedLayout->indexOf(b), -1);
    QTRY_VERIFY(gone.isNull());
    // One keyed tile remains: the placeholder stays hidden.
    QVERIFY(sidebar.recapPlaceholder->isHidden());
    // Unknown keys change nothing.
    sidebar.removeLiveSnapshot("/s/b.jpg");
    sidebar.removeLiveSnapshot(QString());
    QCOMPARE(sidebar.snapshotCards.size(), 2);

    // Null tiles and empty keys are not attached.
    sidebar.attachRecapDelete(nullptr, "/s/x.jpg");
    sidebar.attachRecapDelete(plain, QString());
    sidebar.attachSnapshotTile(nullptr, "/s/x.jpg", "n");
    QCOMPARE(sidebar.tilesByKey.size(), 1);
    QCOMPARE(sidebar.notePreviewsByKey.size(), 1);
}

void SidebarFeedTest::lastKeyedTileBringsPlaceholderBackBesideAiCards()
{
    Sidebar sidebar;
    sidebar.addAiFeedCard("explain", "Explain", QString(), 245);
    recapTile(sidebar, "/s/only.jpg");
    QVERIFY(sidebar.recapPlaceholder->isHidden());
    sidebar.removeLiveSnapshot("/s/only.jpg");
    QVERIFY(!sidebar.recapPlaceholder->isHidden());
    QCOMPARE(sidebar.aiCards.size(), 1);
}

void SidebarFeedTest::keysAndMouseOnARecapTile()
{
    Sidebar sidebar;
    QWidget *tile = sidebar.addLiveSnapshotCard(QImage(), "Pin 1", 0, "pin");
    EventRecorder recorder;
    tile->installEventFilter(&recorder);
    sidebar.attachRecapDelete(tile, "/s/k.jpg");
    sidebar.attachSnapshotTile(tile, "/s/k.jpg", QString());
    QSignalSpy activated(&sidebar, &Sidebar::snapshotCardActivated);

    for (int key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
        recorder.seen.clear();
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QCoreApplication::sendEvent(tile, &press);
        QCoreApplication::sendEvent(tile, &release);
        // The press opens the snapshot and goes no further; the release is
        // passed on.
        QCOMPARE(recorder.seen, QList<QEvent::Type> {QEvent::KeyRelease});
    }
    QCOMPARE(activated.count(), 3);
    QCOMPARE(activated.last().first().toString(), QString("/s/k.jpg"));

    // Other keys are not the tile's.
    recorder.seen.clear();
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QCoreApplication::sendEvent(tile, &other);
    QCOMPARE(recorder.seen, QList<QEvent::Type> {QEvent::KeyPress});
    QCOMPARE(activated.count(), 3);

    // A left release opens it and still reaches the tile; a right one does
    // not open it.
    recorder.seen.clear();
    QMouseEvent left(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(tile, &left);
    QMouseEvent right(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::RightButton, Qt::NoButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(tile, &right);
    QCOMPARE(recorder.seen, (QList<QEvent::Type> {QEvent::MouseButtonRelease, QEvent::MouseButtonRelease}));
    QCOMPARE(activated.count(), 4);
}

void SidebarFeedTest::deleteButtonOnlyAsks()
{
    Sidebar sidebar;
    sidebar.show();
    QWidget *tile = recapTile(sidebar, "/s/d.jpg");
    auto *button = tile->findChild<QPushButton *>("recapDeleteBtn");
    QVERIFY(button);
    QCOMPARE(button->text(), QString(QChar(0x00D7)));
    QCOMPARE(button->toolTip(), QString("Remove from this session"));
    QCOMPARE(button->focusPolicy(), Qt::NoFocus);
    QVERIFY(button->isHidden());

    // Shown and placed in the corner while the pointer is over the tile.
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(tile, &enter);
    QVERIFY(!button->isHidden());
    QCOMPARE(button->pos(), QPoint(tile->width() - 20 - 6, 6));
    // A resize keeps it in the corner.
    sidebar.setFixedWidth(300);
    QTRY_COMPARE(button->pos(), QPoint(tile->width() - 20 - 6, 6));
    QVERIFY(tile->width() < 300);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(tile, &leave);
    QVERIFY(button->isHidden());

    QSignalSpy asked(&sidebar, &Sidebar::recapDeleteRequested);
    button->click();
    QCOMPARE(asked.count(), 1);
    QCOMPARE(asked.first().first().toString(), QString("/s/d.jpg"));
    // The tile stays until the controller removes it.
    QCoreApplication::processEvents();
    QVERIFY(sidebar.tilesByKey.contains("/s/d.jpg"));
    QVERIFY(sidebar.snapshotCards.contains(tile));
}

void SidebarFeedTest::noteLine()
{
    Sidebar sidebar;
    QWidget *tile = recapTile(sidebar, "/s/n.jpg", "  ");
    QLabel *line = childLabel(tile, "kfTileNotePreview");
    QVERIFY(line);
    QCOMPARE(line->text(), QString::fromUtf8("✎  Add note"));
    QCOMPARE(line->textFormat(), Qt::PlainText);

    sidebar.setSnapshotNote("/s/n.jpg", "  <b>First</b> line\n\nsecond line  ");
    QCOMPARE(line->text(), QString("<b>First</b> line"));
    // The tool tip holds the whole note, shown as typed.
    QVERIFY(line->toolTip().contains("&lt;b&gt;First&lt;/b&gt; line\n\nsecond line"));
    QVERIFY(!line->toolTip().contains("<b>"));

    const QString longLine = QString("word ").repeated(80);
    sidebar.setSnapshotNote("/s/n.jpg", longLine);
    QVERIFY(line->text().endsWith(QChar(0x2026)));

    sidebar.setSnapshotNote("/s/n.jpg", QString());
    QCOMPARE(line->text(), QString::fromUtf8("✎  Add note"));
    QVERIFY(line->toolTip().isEmpty());

    // An unknown key has no line to write.
    sidebar.setSnapshotNote("/s/other.jpg", "x");
    QCOMPARE(line->text(), QString::fromUtf8("✎  Add note"));

    // The pencil shows while the pointer is over the tile.
    QLabel *pencil = childLabel(tile, "kfTilePencil");
    QVERIFY(pencil && pencil->isHidden());
    QEvent enter(QEvent::HoverEnter);
    QCoreApplication::sendEvent(tile, &enter);
    QVERIFY(!pencil->isHidden());
}

void SidebarFeedTest::keyTakenOverBeforeOldTileIsGone()
{
    // An item removed and added again before the old tile's deferred
    // delete ran: the old tile's end must not take the new tile's note
    // line, selection or key.
    Sidebar sidebar;
    QWidget *old = recapTile(sidebar, "/s/same.jpg");
    QPointer<QWidget> oldGuard = old;
    sidebar.removeLiveSnapshot("/s/same.jpg");
    QWidget *fresh = recapTile(sidebar, "/s/same.jpg");
    sidebar.setSelectedSnapshot("/s/same.jpg");
    QTRY_VERIFY(oldGuard.isNull());
    QCOMPARE(sidebar.tilesByKey.value("/s/same.jpg"), fresh);
    QCOMPARE(sidebar.selectedKey, QString("/s/same.jpg"));
    sidebar.setSnapshotNote("/s/same.jpg", "kept");
    QCOMPARE(childLabel(fresh, "kfTileNotePreview")->text(), QString("kept"));
}

void SidebarFeedTest::aiCardsStreamIntoTheNewest()
{
    Sidebar sidebar;
    // Before any card: nothing to stream into, nothing happens.
    sidebar.appendAiChunk("lost");
    sidebar.finishAiCard("lost");
    QCOMPARE(sidebar.feedItemCount(), 0);

    auto *first = qobject_cast<AIFeedCard *>(sidebar.addAiFeedCard("explain", "Explain", QString(), 245));
    sidebar.appendAiChunk("Hello ");
    auto *second = qobject_cast<AIFeedCard *>(sidebar.addAiFeedCard("ask", "ask", QString(), 245));
    QVERIFY(first && second);
    QCOMPARE(sidebar.feedLayout->indexOf(second), 0);
    sidebar.appendAiChunk("<b>world</b>");
    sidebar.appendAiChunk("!");
    QCOMPARE(second->text(), QString("<b>world</b>!"));
    QCOMPARE(first->text(), QString("Hello "));

    // An empty final text keeps what streamed.
    sidebar.finishAiCard(QString());
    QVERIFY(second->isFinished());
    QCOMPARE(second->text(), QString("<b>world</b>!"));
    QVERIFY(!first->isFinished());
    QCOMPARE(second->hue(), 245);
}

void SidebarFeedTest::aiCardOpensTheFeed()
{
    Sidebar sidebar;
    sidebar.show();
    sidebar.closeSidebar();
    QTRY_VERIFY(!sidebar.isOpen());
    // The settings page is open.
    sidebar.settingsOpen = true;
    sidebar.updatePage();
    QCOMPARE(sidebar.pageStack->currentIndex(), 2);
    sidebar.addAiFeedCard("summarise", "summarise", QString(), 245);
    QVERIFY(!sidebar.settingsOpen);
    QCOMPARE(sidebar.pageStack->currentIndex(), 1);
    QVERIFY(sidebar.isOpen());

    // A snapshot tile neither opens the sidebar nor changes its page rule
    // beyond showing the feed.
    sidebar.closeSidebar();
    sidebar.addLiveSnapshotCard(QImage(), "t", 0, "pin");
    QVERIFY(!sidebar.isOpen());
}

void SidebarFeedTest::reportFeatureByKind_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("feature");
    QTest::newRow("summary") << "session_summary" << "Session summary";
    QTest::newRow("ask") << "ask" << "AI answer";
    QTest::newRow("explain") << "explain" << "AI analysis";
    QTest::newRow("empty") << "" << "AI analysis";
}

void SidebarFeedTest::reportFeatureByKind()
{
    QFETCH(QString, kind);
    QFETCH(QString, feature);
    Sidebar sidebar;
    auto *card = qobject_cast<AIFeedCard *>(sidebar.addAiFeedCard(kind, "t", QString(), 245));
    QSignalSpy reports(&sidebar, &Sidebar::aiReportRequested);
    emit card->reportRequested();
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reports.first().first().toString(), feature);
}

void SidebarFeedTest::clearSessionKeepsAiCards()
{
    Sidebar sidebar;
    AIFeedCard *card = qobject_cast<AIFeedCard *>(sidebar.addAiFeedCard("explain", "Explain", QString(), 245));
    QPointer<QWidget> a = recapTile(sidebar, "/s/a.jpg");
    QPointer<QWidget> plain = sidebar.addLiveSnapshotCard(QImage(), "k", 0, "click");
    sidebar.setSelectedSnapshot("/s/a.jpg");
    sidebar.setRecapActionsEnabled(true);
    sidebar.setRecapPlaceholderVisible(false);

    sidebar.clearSession();
    QVERIFY(sidebar.snapshotCards.isEmpty());
    QVERIFY(sidebar.tilesByKey.isEmpty());
    QVERIFY(sidebar.notePreviewsByKey.isEmpty());
    QVERIFY(sidebar.pencilsByKey.isEmpty());
    QVERIFY(sidebar.selectedKey.isEmpty());
    QTRY_VERIFY(a.isNull() && plain.isNull());
    // What it leaves: the AI card, the placeholder, the actions; with no
    // phone connected the card keeps the feed page.
    QCOMPARE(sidebar.aiCards, QList<AIFeedCard *> {card});
    QCOMPARE(sidebar.feedItemCount(), 1);
    QVERIFY(sidebar.recapPlaceholder->isHidden());
    QVERIFY(sidebar.summaryButton->isEnabled());
    QCOMPARE(sidebar.pageStack->currentIndex(), 1);
}

void SidebarFeedTest::folderDeletedReconsidersThePlaceholder()
{
    Sidebar sidebar;
    recapTile(sidebar, "/s/a.jpg");
    QVERIFY(sidebar.recapPlaceholder->isHidden());
    sidebar.removeRecapItem("/sessions/20261201_100000");
    // No tile is keyed by a folder: the tile stays; with no AI card the
    // placeholder shows.
    QCOMPARE(sidebar.tilesByKey.size(), 1);
    QVERIFY(!sidebar.recapPlaceholder->isHidden());

    sidebar.setRecapPlaceholderVisible(false);
    sidebar.addAiFeedCard("explain", "Explain", QString(), 245);
    sidebar.removeRecapItem("/sessions/20261201_100000");
    QVERIFY(sidebar.recapPlaceholder->isHidden());
}

void SidebarFeedTest::recapActions()
{
    Sidebar sidebar;
    QVERIFY(!sidebar.summaryButton->isEnabled());
    sidebar.setRecapActionsEnabled(true);
    for (QPushButton *button : {sidebar.summaryButton, sidebar.extractTextButton, sidebar.exportButton})
        QVERIFY(button->isEnabled());
    QCOMPARE(sidebar.exportButton->toolTip(), QString("Export the captured session as PDF or PowerPoint."));
    sidebar.setRecapActionsEnabled(false);
    for (QPushButton *button : {sidebar.summaryButton, sidebar.extractTextButton, sidebar.exportButton})
        QVERIFY(!button->isEnabled());
}

void SidebarFeedTest::sidebarGoesWithTilesPendingDeletion()
{
    // Tiles still waiting for their deferred delete, keyed tiles alive and
    // an AI card: the sidebar's end runs no tile handler against itself
    // (the sanitizer build reports any use after its end).
    auto sidebar = std::make_unique<Sidebar>();
    recapTile(*sidebar, "/s/a.jpg");
    recapTile(*sidebar, "/s/b.jpg");
    sidebar->addAiFeedCard("ask", "ask", QString(), 245);
    sidebar->removeLiveSnapshot("/s/a.jpg");
    sidebar->setSelectedSnapshot("/s/b.jpg");
    sidebar.reset();
    QCoreApplication::processEvents();
}

VELMARINTH_TEST_MAIN(SidebarFeedTest)
#include "tst_sidebar_feed.moc"
