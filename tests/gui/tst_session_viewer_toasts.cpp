// The session viewer's notices over the video, offscreen: where a notice
// sits and on which surface, how long it stays (waited for, never timed),
// the Undo button and its signal, and one notice replacing the next.
#include "foundation/AppPaths.h"
#include "gui/SessionViewer.h"
#include "media/SoftwareVideoWidget.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace velmarinth;
using velmarinth::test::runProcess;

namespace {

// A 2 s take folder: a test picture and a tone, with its session.json.
bool makeTakeFolder(const QString &dir)
{
    if (!QDir().mkpath(dir))
        return false;
    QByteArray output;
    const int rc = runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=s=320x240:r=25:d=2", "-f", "lavfi", "-i", "sine=f=440:d=2", "-c:v",
                               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                               "file:" + dir + "/recording.mp4"},
                              &output, 120000);
    if (rc != 0) {
        qWarning() << output;
        return false;
    }
    QFile json(dir + "/session.json");
    if (!json.open(QIODevice::WriteOnly))
        return false;
    json.write(QJsonDocument(QJsonObject{{"duration", 2.0}, {"source", "screen"}}).toJson());
    return true;
}

QLabel *toastLabel(QWidget *toast)
{
    return toast ? toast->findChild<QLabel *>() : nullptr;
}

QPushButton *undoButton(QWidget *toast)
{
    return toast ? toast->findChild<QPushButton *>() : nullptr;
}

bool onPlainVideoView(QWidget *toast)
{
    return toast && qobject_cast<SoftwareVideoWidget *>(toast->parentWidget());
}

} // namespace

class SessionViewerToastsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sitsCentredAboveTheBottomOfThePreview_data();
    void sitsCentredAboveTheBottomOfThePreview();
    void plainNoticeHidesAndLetsClicksThrough();
    void undoButtonSignalsAndHidesItsNotice();
    void nextNoticeReplacesTheLastAndRestartsTheTimer();
    void fallsBackToThePlainVideoView();

private:
    QTemporaryDir m_root;
    QString m_take;
};

void SessionViewerToastsTest::initTestCase()
{
    QVERIFY(m_root.isValid());
    m_take = m_root.filePath("take");
    QVERIFY(makeTakeFolder(m_take));
}

void SessionViewerToastsTest::sitsCentredAboveTheBottomOfThePreview_data()
{
    QTest::addColumn<QSize>("viewerSize");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("withUndo");
    QTest::newRow("plain, wide window") << QSize(1100, 700) << QStringLiteral("Edits reset") << false;
    QTest::newRow("undo, wide window") << QSize(1100, 700) << QStringLiteral("\u2713 Snapshot at 0:01") << true;
    // An odd width difference: the left edge is rounded down, not up.
    QTest::newRow("plain, odd width") << QSize(901, 601) << QStringLiteral("Recap copied") << false;
    // Markup in a file name is shown as it is written.
    QTest::newRow("markup stays text") << QSize(1000, 640) << QStringLiteral("Exported to <b>x</b>.mp4") << false;
}

void SessionViewerToastsTest::sitsCentredAboveTheBottomOfThePreview()
{
    QFETCH(QSize, viewerSize);
    QFETCH(QString, text);
    QFETCH(bool, withUndo);

    SessionViewer viewer;
    viewer.resize(viewerSize);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    viewer.loadSession(m_take);
    QVERIFY(viewer.isCompositeMounted());
    QTRY_VERIFY_WITH_TIMEOUT(viewer.compositorHost()->isVisible(), 30000);

    QVERIFY(!viewer.toast());
    viewer.showToast(text, withUndo);
    QWidget *toast = viewer.toast();
    QVERIFY(toast);
    QWidget *host = viewer.compositorHost();
    QCOMPARE(toast->parentWidget(), host);
    QCOMPARE(toast->objectName(), QStringLiteral("pinUndoToast"));
    QVERIFY(toast->isVisible());

    // Its own natural size, centred, 48 px above the host's bottom edge.
    QCOMPARE(toast->size(), toast->sizeHint());
    QCOMPARE(toast->x(), (host->width() - toast->width()) / 2);
    QCOMPARE(toast->y(), host->height() - toast->height() - 48);
    QVERIFY2(host->rect().contains(toast->geometry()),
             qPrintable(QStringLiteral("%1x%2 in %3x%4")
                            .arg(toast->width())
                            .arg(toast->height())
                            .arg(host->width())
                            .arg(host->height())));
    // On top of the preview's own children (its painted surface).
    QCOMPARE(host->children().last(), toast);

    QLabel *label = toastLabel(toast);
    QVERIFY(label);
    QCOMPARE(label->text(), text);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(undoButton(toast) != nullptr, withUndo);
    // The right margin makes room for the button's own padding.
    const QMargins margins = toast->layout()->contentsMargins();
    QCOMPARE(margins, QMargins(14, 8, withUndo ? 8 : 14, 8));

    // The violet pill is really painted (the style reaches a plain widget),
    // and the text is light on it.
    const QImage picture = toast->grab().toImage();
    QCOMPARE(QColor(picture.pixel(picture.width() / 2, 2)), QColor("#7C6CF5"));
    bool lightText = false;
    for (int x = 0; x < picture.width() && !lightText; ++x)
        for (int y = 0; y < picture.height() && !lightText; ++y)
            lightText = qGray(picture.pixel(x, y)) > 230;
    QVERIFY(lightText);
}

void SessionViewerToastsTest::plainNoticeHidesAndLetsClicksThrough()
{
    SessionViewer viewer;
    viewer.resize(900, 600);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    viewer.loadSession(m_take);
    QVERIFY(viewer.isCompositeMounted());

    viewer.showToast(QStringLiteral("Export cancelled"), false);
    QPointer<QWidget> toast = viewer.toast();
    QVERIFY(toast);
    QVERIFY(toast->testAttribute(Qt::WA_TransparentForMouseEvents));
    QVERIFY(!undoButton(toast));
    QVERIFY(viewer.toastTimer());
    QVERIFY(viewer.toastTimer()->isSingleShot());
    QVERIFY(viewer.toastTimer()->isActive());
    QCOMPARE(viewer.toastTimer()->interval(), 1600);
    // A click on the notice lands on the preview under it.
    const QPoint centre = toast->geometry().center();
    QWidget *hit = viewer.compositorHost()->childAt(centre);
    QVERIFY(hit != toast && !toast->isAncestorOf(hit));

    QTRY_VERIFY_WITH_TIMEOUT(!toast->isVisible(), 30000);
    // A hidden notice stays on its host until the next one replaces it.
    QVERIFY(toast);
    QCOMPARE(viewer.toast(), toast.data());
    QCOMPARE(toast->parentWidget(), viewer.compositorHost());
}

void SessionViewerToastsTest::undoButtonSignalsAndHidesItsNotice()
{
    SessionViewer viewer;
    viewer.resize(900, 600);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    viewer.loadSession(m_take);
    QSignalSpy undo(&viewer, &SessionViewer::pinUndoRequested);

    viewer.showToast(QStringLiteral("\u2713 Snapshot at 0:01"), true);
    QPointer<QWidget> toast = viewer.toast();
    QVERIFY(toast);
    QVERIFY(!toast->testAttribute(Qt::WA_TransparentForMouseEvents));
    QCOMPARE(viewer.toastTimer()->interval(), 4000);
    QVERIFY(viewer.toastTimer()->isActive());
    QPushButton *button = undoButton(toast);
    QVERIFY(button);
    QCOMPARE(button->text(), QStringLiteral("Undo"));
    QCOMPARE(button->toolTip(), QStringLiteral("Undo this snapshot  (Ctrl+Z)"));
    QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(button->isVisible());
    // The button is reachable: a click at its place hits it.
    QCOMPARE(viewer.compositorHost()->childAt(button->mapTo(viewer.compositorHost(), button->rect().center())),
             static_cast<QWidget *>(button));

    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(undo.count(), 1);
    QVERIFY(!toast->isVisible());

    // Left alone, a notice with Undo goes too, later than a plain one.
    viewer.showToast(QStringLiteral("\u2713 Snapshot at 0:02"), true);
    QPointer<QWidget> second = viewer.toast();
    QVERIFY(second && second->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!second->isVisible(), 30000);
    QCOMPARE(undo.count(), 1);
}

void SessionViewerToastsTest::nextNoticeReplacesTheLastAndRestartsTheTimer()
{
    SessionViewer viewer;
    viewer.resize(900, 600);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    viewer.loadSession(m_take);

    viewer.showToast(QStringLiteral("\u2713 Snapshot at 0:01"), true);
    QPointer<QWidget> first = viewer.toast();
    QTimer *timer = viewer.toastTimer();
    QVERIFY(first && timer);
    QCOMPARE(timer->interval(), 4000);

    viewer.showToast(QStringLiteral("Exporting GIF\u2026 20%"), false);
    QPointer<QWidget> second = viewer.toast();
    QVERIFY(second && second != first);
    // One timer for the viewer, restarted with the new notice's time.
    QCOMPARE(viewer.toastTimer(), timer);
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 1600);
    QVERIFY(second->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 30000);
    QCOMPARE(viewer.compositorHost()->findChildren<QWidget *>(QStringLiteral("pinUndoToast"),
                                                             Qt::FindDirectChildrenOnly)
                 .size(),
             1);

    // Back to a notice with Undo: the longer time again, and the plain one's
    // timeout does not hide it early (the timer only ever serves the last).
    viewer.showToast(QStringLiteral("\u2713 Snapshot at 0:03"), true);
    QPointer<QWidget> third = viewer.toast();
    QCOMPARE(timer->interval(), 4000);
    QVERIFY(timer->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(second.isNull(), 30000);
    QVERIFY(third && third->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!third->isVisible(), 30000);
}

void SessionViewerToastsTest::fallsBackToThePlainVideoView()
{
    // No take mounted: the plain video view carries the notice.
    {
        SessionViewer viewer;
        viewer.resize(900, 600);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        QVERIFY(!viewer.isCompositeMounted());
        viewer.showToast(QStringLiteral("AI is not available right now"), false);
        QVERIFY(onPlainVideoView(viewer.toast()));
        QWidget *host = viewer.toast()->parentWidget();
        QCOMPARE(viewer.toast()->x(), (host->width() - viewer.toast()->width()) / 2);
        QCOMPARE(viewer.toast()->y(), host->height() - viewer.toast()->height() - 48);
    }

    SessionViewer viewer;
    viewer.resize(900, 600);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    viewer.loadSession(m_take);
    QVERIFY(viewer.isCompositeMounted());
    viewer.showToast(QStringLiteral("over the preview"), false);
    QCOMPARE(viewer.toast()->parentWidget(), viewer.compositorHost());

    // A hidden preview.
    viewer.compositorHost()->hide();
    viewer.showToast(QStringLiteral("preview hidden"), false);
    QVERIFY(onPlainVideoView(viewer.toast()));
    viewer.compositorHost()->show();
    viewer.showToast(QStringLiteral("preview back"), false);
    QCOMPARE(viewer.toast()->parentWidget(), viewer.compositorHost());

    // A minimised window.
    viewer.showMinimized();
    QTRY_VERIFY_WITH_TIMEOUT(viewer.isMinimized(), 30000);
    viewer.showToast(QStringLiteral("window minimised"), false);
    QVERIFY(onPlainVideoView(viewer.toast()));
    QCOMPARE(viewer.toast()->objectName(), QStringLiteral("pinUndoToast"));
    viewer.showNormal();
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isMinimized() && viewer.isVisible(), 30000);
    viewer.showToast(QStringLiteral("window restored"), true);
    QCOMPARE(viewer.toast()->parentWidget(), viewer.compositorHost());

    // A hidden window.
    viewer.hide();
    viewer.showToast(QStringLiteral("window hidden"), false);
    QVERIFY(onPlainVideoView(viewer.toast()));

    // A closed take: nothing mounted any more.
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    viewer.unloadSession();
    viewer.showToast(QStringLiteral("take closed"), false);
    QVERIFY(onPlainVideoView(viewer.toast()));
}

VELMARINTH_TEST_MAIN(SessionViewerToastsTest)
#include "tst_session_viewer_toasts.moc"
