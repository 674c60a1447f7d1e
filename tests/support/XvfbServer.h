#pragma once
// A private X server for tests that need a real display (OpenGL through
// Mesa's software renderer, x11grab): Xvfb started on a free display number
// (-displayfd), so tests run in parallel. Plain POSIX, so it can start before
// the QApplication exists; the server is stopped when the object goes.

#include <QObject>
#include <QSize>
#include <QString>

#include <sys/types.h>

namespace velmarinth::test {

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer();
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    // Starts Xvfb with one screen of that size at 24 bits; false with
    // error() when it cannot be started or does not report its display.
    bool start(const QSize &screen = QSize(1920, 1080));
    void stop();

    QString display() const { return m_display; } // ":N"
    pid_t pid() const { return m_pid; }           // -1 when not running
    QString error() const { return m_error; }

private:
    pid_t m_pid = -1;
    QString m_display;
    QString m_error;
};

// Test entry point for widget tests on a private Xvfb with Qt's xcb platform.
// Fails the test executable when Xvfb (a listed dependency) cannot start.
int runOnXvfb(int argc, char *argv[], QObject *(*makeTest)(), const char *sourcePath);

} // namespace velmarinth::test

#define VELMARINTH_TEST_MAIN_XVFB(TestObject)                                                                   \
    int main(int argc, char *argv[])                                                                           \
    {                                                                                                          \
        return velmarinth::test::runOnXvfb(                                                                    \
            argc, argv, []() -> QObject * { return new TestObject; }, __FILE__);                              \
    }
