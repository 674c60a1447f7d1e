/*
 * Checks the log module at two levels: its pure helpers for naming, rotating and formatting, then
 * the real path from Qt's logging macros through the installed message handler into a file. The
 * helper tests compare names, directory contents or bytes directly. The handler tests open a log
 * in a temporary directory, silence stderr, swap in the handler, log, then undo all three before
 * reading the file back. The open log, the stderr switch and Qt's handler are process-wide, so a
 * test that left them changed would affect the ones after it.
 */
#include "app/shell/Logging.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>

using namespace velmarinth;

// At 15 characters this name is shorter than the 20-column category field, so the patterns below
// expect five padding spaces plus the separator space before the bar.
Q_LOGGING_CATEGORY(lcShort, "velmarinth.test")
Q_LOGGING_CATEGORY(lcLong, "velmarinth.test.abcdefghijkl") // 28 characters

namespace {
// A file that cannot be opened reads as empty, so a missing log shows up as a failed comparison
// with the expected text.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
// QVERIFY returns only from this helper: a failed open marks the test as failed, but the calling
// test runs on. The data reaches the disk when f is destroyed at the end of the scope.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}
} // namespace

class TestLogging : public QObject {
    Q_OBJECT
private slots:
    void rotatedNames_data();
    void rotatedNames();
    void rotationAcrossStarts();
    void rotationRemovesNumberedLeftovers();
    void lineFormat_data();
    void lineFormat();
    void handlerWritesFileAndKeepsItPrivate();
    void eightThreadsNeverInterleave();
};

void TestLogging::rotatedNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("generation");
    QTest::addColumn<QString>("expected");
    QTest::newRow("gen1") << "/d/airplay.log" << 1 << "/d/airplay.prev.log";
    // Generation 1 carries no number; later ones put theirs after "prev".
    QTest::newRow("gen2") << "/d/airplay.log" << 2 << "/d/airplay.prev2.log";
    QTest::newRow("gen3") << "/d/airplay.log" << 3 << "/d/airplay.prev3.log";
    // Only a lower-case ".log" ending is replaced. Any other name is kept whole and gets the
    // suffix appended, so the result still ends in ".log".
    QTest::newRow("no .log") << "/d/trace.txt" << 1 << "/d/trace.txt.prev.log";
    QTest::newRow("upper-case LOG kept") << "/d/x.LOG" << 2 << "/d/x.LOG.prev2.log";
}

void TestLogging::rotatedNames()
{
    QFETCH(QString, path);
    QFETCH(int, generation);
    QFETCH(QString, expected);
    QCOMPARE(log::rotatedLogName(path, generation), expected);
}

void TestLogging::rotationAcrossStarts()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("airplay.log"));
    // Five starts in a row, each writing "start N" into a fresh log.
    for (int start = 1; start <= 5; ++start) {
        // Rotation has to come before the write, since it frees the name for the new run. On the
        // first pass there is no file yet. On the fifth, start 4 moves to prev, 3 to prev2 and 2
        // to prev3, pushing out start 1.
        log::rotateLogFiles(path);
        writeFile(path, "start " + QByteArray::number(start));
    }
    QCOMPARE(readAll(path), QByteArray("start 5"));
    QCOMPARE(readAll(dir.filePath(QStringLiteral("airplay.prev.log"))), QByteArray("start 4"));
    QCOMPARE(readAll(dir.filePath(QStringLiteral("airplay.prev2.log"))), QByteArray("start 3"));
    QCOMPARE(readAll(dir.filePath(QStringLiteral("airplay.prev3.log"))), QByteArray("start 2"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 4); // start 1 is gone
}

void TestLogging::rotationRemovesNumberedLeftovers()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x.log"));
    for (const char *name : {"x.log.1", "x.log.2", "x.log.3"})
        writeFile(dir.filePath(QLatin1String(name)), "old");
    log::rotateLogFiles(path); // nothing to rotate: no failure
    // The empty listing shows both that the numbered files went and that rotating a missing log
    // creates nothing.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
}

void TestLogging::lineFormat_data()
{
    // Stored as int so that a row can carry a value that names no QtMsgType.
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("category");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("expected");
    // 17 characters and three spaces fill the 20-column field; the space before the bar is added
    // separately.
    const QByteArray pad20 = "velmarinth.update   ";
    QTest::newRow("warning") << int(QtWarningMsg) << QByteArray("velmarinth.update") << "hello"
                             << "14:03:07 [WARN ] " + pad20 + " | hello\n";
    QTest::newRow("debug") << int(QtDebugMsg) << QByteArray("velmarinth.update") << "d"
                           << "14:03:07 [DEBUG] " + pad20 + " | d\n";
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("c") << "x"
                              << QByteArray("14:03:07 [CRIT ] c                    | x\n");
    QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray("c") << "x"
                           << QByteArray("14:03:07 [FATAL] c                    | x\n");
    QTest::newRow("info") << int(QtInfoMsg) << QByteArray("c") << "x"
                          << QByteArray("14:03:07 [INFO ] c                    | x\n");
    QTest::newRow("unknown type") << 7 << QByteArray("c") << "x"
                                  << QByteArray("14:03:07 [?????] c                    | x\n");
    QTest::newRow("no category") << int(QtInfoMsg) << QByteArray() << "x"
                                 << QByteArray("14:03:07 [INFO ] default              | x\n");
    // The category has 24 characters: the width is a minimum, so the bar shifts right instead of
    // the name being cut.
    QTest::newRow("long category kept whole") << int(QtInfoMsg) << QByteArray("velmarinth.a.b.c.d.e.f.g") << "x"
                                              << QByteArray("14:03:07 [INFO ] velmarinth.a.b.c.d.e.f.g | x\n");
    // Place markers in a message must come through untouched, which would fail if the text were
    // itself used as a QString::arg template.
    QTest::newRow("percent literal") << int(QtInfoMsg) << QByteArray("c") << "100% %2 %1"
                                     << QByteArray("14:03:07 [INFO ] c                    | 100% %2 %1\n");
    QTest::newRow("utf-8 message") << int(QtInfoMsg) << QByteArray("c") << QStringLiteral("Zoom 2× · done")
                                   << QByteArray("14:03:07 [INFO ] c                    | Zoom 2\xc3\x97 \xc2\xb7 done\n");
}

void TestLogging::lineFormat()
{
    QFETCH(int, type);
    QFETCH(QByteArray, category);
    QFETCH(QString, message);
    QFETCH(QByteArray, expected);
    // The empty category of the "no category" row is passed as a null pointer, which must print as
    // "default". The fixed time gives the 14:03:07 in every row.
    const QByteArray line = log::formatLogLine(QtMsgType(type), category.isEmpty() ? nullptr : category.constData(),
                                               message, QTime(14, 3, 7));
    QCOMPARE(line, expected);
}

void TestLogging::handlerWritesFileAndKeepsItPrivate()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("airplay.log"));
    writeFile(path, "previous run\n");
    // Starts the file at mode 0604, readable by others, so the 0600 check at the end proves that
    // opening tightens an existing file too.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    QVERIFY(log::openLogFile(path));
    log::setStderrEnabled(false);
    auto previous = qInstallMessageHandler(log::logMessageHandler);
    qCWarning(lcShort) << "first";
    qCInfo(lcLong).noquote() << "second %1";
    // The old handler goes back before the log closes, so no message is routed to a closed file.
    qInstallMessageHandler(previous);
    log::closeLogFile();
    log::setStderrEnabled(true);

    const QList<QByteArray> lines = readAll(path).split('\n');
    QCOMPARE(lines.size(), 3); // truncated on open; last element empty
    static const QRegularExpression shape(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d \\[WARN \\] velmarinth.test      \\| first$"));
    QVERIFY2(shape.match(QString::fromUtf8(lines[0])).hasMatch(), lines[0]);
    QVERIFY(lines[1].endsWith("[INFO ] velmarinth.test.abcdefghijkl | second %1"));

    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    QCOMPARE(int(st.st_mode & 0777), 0600);
}

void TestLogging::eightThreadsNeverInterleave()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("threads.log"));
    QVERIFY(log::openLogFile(path));
    log::setStderrEnabled(false);
    auto previous = qInstallMessageHandler(log::logMessageHandler);
    constexpr int kThreads = 8, kLines = 2000;
    QList<QThread *> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.append(QThread::create([t]() {
            // Each thread repeats its own letter 200 times, 'a' for thread 0 up to 'h' for thread
            // 7, so a line mixed from two threads would break the run.
            const QString filler(200, QChar(u'a' + t));
            for (int i = 0; i < kLines; ++i)
                qCInfo(lcShort).noquote() << QStringLiteral("t%1 n%2 %3").arg(t).arg(i).arg(filler);
        }));
    }
    // Threads start only once all are created, which makes their writing more likely to overlap.
    for (QThread *th : threads)
        th->start();
    for (QThread *th : threads) {
        // A QThread must have finished before it is deleted, and every line must be written before
        // the handler is swapped back.
        th->wait();
        delete th;
    }
    qInstallMessageHandler(previous);
    log::closeLogFile();
    log::setStderrEnabled(true);

    QList<QByteArray> lines = readAll(path).split('\n');
    // An empty last piece means the file ends in a newline, so the final line is complete. It is
    // dropped to leave 8 × 2000 = 16000 lines.
    QVERIFY(lines.last().isEmpty());
    lines.removeLast();
    QCOMPARE(lines.size(), kThreads * kLines);
    // Holds the line number expected next from each thread. Threads may alternate freely, but each
    // one's numbers must run 0, 1, 2 without a gap or repeat.
    QVector<int> next(kThreads, 0);
    static const QRegularExpression re(QStringLiteral("^\\S+ \\[INFO \\] velmarinth.test      \\| t(\\d) n(\\d+) ([a-h]{200})$"));
    for (const QByteArray &l : lines) {
        const auto m = re.match(QString::fromUtf8(l));
        QVERIFY2(m.hasMatch(), l.left(120));
        const int t = m.captured(1).toInt();
        QCOMPARE(m.captured(2).toInt(), next[t]++); // each thread's lines in its own order
        QCOMPARE(m.captured(3), QString(200, QChar(u'a' + t)));
    }
}

VELMARINTH_TEST_MAIN_CORE(TestLogging)
#include "tst_logging.moc"
