#pragma once
// The main() of a test that runs the real window on a private desktop of its
// own (Xvfb and openbox): the desktop comes up before the application, the
// application runs with the program's identity on that display, and the
// desktop goes down after it.
//
// Threads: the test's main thread only.

#include "app/shell/Application.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QSize>
#include <QtTest>

#include <cstdio>

namespace velmarinth::test {

// Runs the Qt Test object `TestObject` on a private desktop of `screen`;
// `desktop` points at that desktop while the tests run (the tests' clicks,
// keys and screenshots go through it). Times are UTC.
template<typename TestObject>
int runOnPrivateDesktop(int argc, char *argv[], const QSize &screen, DesktopSession *&desktop, const char *sourceFile)
{
    qputenv("TZ", "UTC");
    TestEnv::setUp();
    DesktopSession session;
    if (!session.start(screen)) {
        std::fprintf(stderr, "FAIL: no private desktop: %s\n", qPrintable(session.error()));
        return 1;
    }
    desktop = &session;
    qputenv("DISPLAY", session.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    int rc = 0;
    {
        QApplication app(argc, argv);
        applyApplicationIdentity();
        TestObject test;
        QTest::setMainSourcePath(sourceFile);
        rc = QTest::qExec(&test, argc, argv);
    }
    desktop = nullptr;
    return rc;
}

} // namespace velmarinth::test
