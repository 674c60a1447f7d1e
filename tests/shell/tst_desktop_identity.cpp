// The desktop ties the program's X11 windows to its installed menu entry by
// their window class, which the entry names in StartupWMClass (a launcher
// groups windows under the entry's name and icon that way). Qt gives every
// window the application name as its class, so a process with the
// program's identity must show the class the shipped entry names.

#include "app/shell/Application.h"
#include "app/shell/UrlScheme.h"
#include "tests/support/TestEnv.h"
#include "tests/support/XvfbServer.h"

#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QWidget>
#include <QtTest>

using namespace velmarinth;

class TestDesktopIdentity : public QObject {
    Q_OBJECT
private slots:
    void windowClassIsTheEntrysClass();
};

void TestDesktopIdentity::windowClassIsTheEntrysClass()
{
    QFile entry(test::TestEnv::sourceDir() + QStringLiteral("/data/") + QLatin1String(kDesktopEntryId)
                + QStringLiteral(".desktop"));
    QVERIFY2(entry.open(QIODevice::ReadOnly), qPrintable(entry.fileName()));
    const QString expected = urlscheme::desktopEntryKeys(entry.readAll()).value(QStringLiteral("StartupWMClass"));
    QVERIFY(!expected.isEmpty());

    QWidget window;
    window.resize(200, 120);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, 60000));

    // Read by an outside client, as the window manager reads it.
    const QString xprop = QStandardPaths::findExecutable(QStringLiteral("xprop"));
    if (xprop.isEmpty())
        QFAIL("xprop is missing (x11-utils)");
    QByteArray out;
    QCOMPARE(test::runProcess(xprop, {QStringLiteral("-id"), QString::number(window.winId()), QStringLiteral("WM_CLASS")}, &out), 0);
    // WM_CLASS(STRING) = "instance", "Class"
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("WM_CLASS\\(STRING\\) = \"([^\"]*)\", \"([^\"]*)\""))
                                          .match(QString::fromUtf8(out));
    QVERIFY2(m.hasMatch(), out.constData());
    QCOMPARE(m.captured(2), expected);
}

VELMARINTH_TEST_MAIN_XVFB(TestDesktopIdentity)
#include "tst_desktop_identity.moc"
