#pragma once
// Drives a gallery program (a widget shown alone on a private desktop) from a
// test: the program prints a line starting with "ready" once its window is
// up, answers each command on its standard input with one reply line, and
// prints one line per signal of the widget in between. The program is ended
// when the object goes.
//
// Threads: the test's thread only.

#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

namespace velmarinth::test {

class GalleryProcess {
public:
    struct Protocol {
        // Whether a printed line is a command's reply (else it is a signal).
        std::function<bool(const QString &line)> isReply;
        // Lines that are neither, such as progress of background work:
        // dropped. May be empty.
        std::function<bool(const QString &line)> isBackground;
        // A command with nothing to learn, sent to collect the signal lines
        // printed before its reply.
        QString syncCommand;
    };

    // `program` is relative to the build tree, e.g. "tests/gui/timeline_gallery".
    GalleryProcess(const QString &program, Protocol protocol);
    ~GalleryProcess();
    GalleryProcess(const GalleryProcess &) = delete;
    GalleryProcess &operator=(const GalleryProcess &) = delete;

    // Starts the program on the display with `environment` (DISPLAY and the
    // xcb platform are set on it) and waits up to 90 s for its ready line.
    bool start(const QString &display, const QStringList &args = {},
               QProcessEnvironment environment = QProcessEnvironment::systemEnvironment());
    void stop();
    // The ready line, as printed (some galleries put their window's place on it).
    QString readyLine() const { return m_readyLine; }

    // Sends one command and returns its reply (empty after 30 s); the signal
    // lines printed before it are kept for signalLines().
    QString command(const QString &line);
    // Repeats `line` until its reply is `want` on two asks 300 ms apart (or
    // `timeoutMs` passed) and returns the last reply. A window being resized
    // on X11 reports the sizes the server confirms late for a moment after
    // the last change, so a single matching reply proves nothing settled.
    QString settledReply(const QString &line, const QString &want, int timeoutMs);
    // The reply "<word> x y" to `line` as a point.
    QPoint point(const QString &line);
    // The signal lines until `count` arrived (or 20 s passed), then every
    // further one printed before the program answers the sync command.
    QStringList signalLines(int count);
    // The tail of what the program wrote to its standard error.
    QByteArray errors();

private:
    bool readLine(QString *line, int timeoutMs);
    bool isDropped(const QString &line) const { return m_protocol.isBackground && m_protocol.isBackground(line); }

    QString m_program;
    Protocol m_protocol;
    QProcess m_process;
    QStringList m_signals;
    QString m_readyLine;
};

// For galleries whose signal lines read "name(arguments)" and whose replies
// never hold a parenthesis.
bool isReplyWithoutParenthesis(const QString &line);

} // namespace velmarinth::test
