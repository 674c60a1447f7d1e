#pragma once
// Test entry points: a private HOME/XDG tree, the program's identity, then
// Qt Test. Use VELMARINTH_TEST_MAIN for widget tests and
// VELMARINTH_TEST_MAIN_CORE for tests without a GUI.

#include "app/shell/Application.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QCoreApplication>
#include <QtTest>

// `first` runs before anything else in the process (see NetworkLab.h).
#define VELMARINTH_TEST_MAIN_FIRST(TestObject, AppType, first)                                                \
    int main(int argc, char *argv[])                                                                           \
    {                                                                                                          \
        first;                                                                                                 \
        velmarinth::test::TestEnv::setUp();                                                                    \
        AppType app(argc, argv);                                                                               \
        velmarinth::applyApplicationIdentity();                                                                \
        TestObject tc;                                                                                         \
        QTEST_SET_MAIN_SOURCE_PATH                                                                             \
        return QTest::qExec(&tc, argc, argv);                                                                  \
    }

#define VELMARINTH_TEST_MAIN_IMPL(TestObject, AppType) VELMARINTH_TEST_MAIN_FIRST(TestObject, AppType, (void)0)
#define VELMARINTH_TEST_MAIN(TestObject) VELMARINTH_TEST_MAIN_IMPL(TestObject, QApplication)
#define VELMARINTH_TEST_MAIN_CORE(TestObject) VELMARINTH_TEST_MAIN_IMPL(TestObject, QCoreApplication)
