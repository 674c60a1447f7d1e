// Reading one file of a session folder: what each kind of file found at the
// name gives (a FIFO, with or without a writer, never blocks the reader; a
// device is refused; a file over the bound is not read), a FIFO swapped in
// under the name while it is being opened, and reading a JSON file by its
// name in the folder (a link that leads out is refused, one inside is
// followed).

#include "recording/edit/SessionFile.h"
#include "tests/support/FifoWatchdog.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmarinth::recording;
using velmarinth::test::FifoWatchdog;

// QFETCH and addColumn pass values through QVariant, which can hold these enums only once they are
// declared as metatypes.
Q_DECLARE_METATYPE(FileBytes::Status)
Q_DECLARE_METATYPE(JsonObjectFile::State)

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // False as well when only part of the bytes was taken. The data may still sit in QFile's
    // buffer here; the destructor flushes it on return, so the caller finds the whole file on
    // disk.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

bool makeFifo(const QString &path)
{
    // Fails when the name already exists, so a FIFO has to be made before anything else is put at
    // that name.
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

} // namespace

// The slots share no fields: each makes its own temporary folder. A slot with a _data partner runs
// once per row of that table.
class TestSessionFile : public QObject {
    Q_OBJECT

private slots:
    void kindsOfFile_data();
    void kindsOfFile();
    void fifoSwappedInWhileOpening();
    void readingByName_data();
    void readingByName();
};

// What is at the name, and what reading it up to 16 bytes gives.
void TestSessionFile::kindsOfFile_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<FileBytes::Status>("status");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("regular file") << "regular" << FileBytes::Status::Ok << QByteArray("{\"a\":1}");
    // No bytes is a valid result here. The status, not the length, tells an empty file from a
    // refused one.
    QTest::newRow("empty file") << "empty" << FileBytes::Status::Ok << QByteArray();
    // The bound is inclusive: 16 bytes read with a bound of 16 are accepted, and 17 in the next
    // row are not.
    QTest::newRow("exactly the bound") << "bound" << FileBytes::Status::Ok << QByteArray(16, 'x');
    QTest::newRow("one byte over the bound") << "over" << FileBytes::Status::TooLarge << QByteArray();
    QTest::newRow("sparse 1 GB file") << "huge" << FileBytes::Status::TooLarge << QByteArray();
    QTest::newRow("missing") << "missing" << FileBytes::Status::Missing << QByteArray();
    // Opening follows the link, so a link without a target gives the same status as a name that
    // does not exist.
    QTest::newRow("link to a missing file") << "dangling" << FileBytes::Status::Missing << QByteArray();
    QTest::newRow("link to a regular file") << "link" << FileBytes::Status::Ok << QByteArray("{\"a\":1}");
    QTest::newRow("folder") << "folder" << FileBytes::Status::NotRegular << QByteArray();
    QTest::newRow("FIFO nobody writes to") << "fifo" << FileBytes::Status::NotRegular << QByteArray();
    QTest::newRow("FIFO a writer holds open") << "fifo-writer" << FileBytes::Status::NotRegular << QByteArray();
    QTest::newRow("link to a FIFO") << "fifo-link" << FileBytes::Status::NotRegular << QByteArray();
    // /dev/zero yields bytes without end, so the expected status tells a refusal by kind
    // (NotRegular) from one by size (TooLarge).
    QTest::newRow("link to a character device") << "device" << FileBytes::Status::NotRegular << QByteArray();
}

void TestSessionFile::kindsOfFile()
{
    QFETCH(QString, setup);
    QFETCH(FileBytes::Status, status);
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    const QString path = dir.filePath("session.json");
    const QString fifo = dir.filePath("pipe");
    int writer = -1;
    if (setup == "regular" || setup == "empty" || setup == "bound") {
        // In these rows the bytes column is both what is written and what must come back.
        QVERIFY(writeFile(path, bytes));
    } else if (setup == "over" || setup == "huge") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // resize() sets the length without writing data, so the 1 GB row costs next to no disk
        // space where the file system has sparse files. The contents do not matter because both
        // sizes, 17 and 1073741824, are over 16.
        QVERIFY(file.resize(setup == "over" ? 17 : 1024ll * 1024 * 1024));
    } else if (setup == "dangling") {
        QVERIFY(QFile::link(dir.filePath("gone.json"), path));
    } else if (setup == "link") {
        QVERIFY(writeFile(dir.filePath("real.json"), bytes));
        QVERIFY(QFile::link(dir.filePath("real.json"), path));
    } else if (setup == "folder") {
        QVERIFY(QDir(dir.path()).mkdir("session.json"));
    } else if (setup == "fifo" || setup == "fifo-writer") {
        QVERIFY(makeFifo(path));
        if (setup == "fifo-writer") {
            // Read and write, so that opening it does not wait for a reader.
            writer = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
            QVERIFY(writer >= 0);
            // With "{}" waiting in the pipe, a reader that opened it would get plausible JSON at
            // once. The row therefore needs the kind of the file to be checked, not just an
            // absence of data.
            QCOMPARE(::write(writer, "{}", 2), ssize_t(2));
        }
    } else if (setup == "fifo-link") {
        QVERIFY(makeFifo(fifo));
        QVERIFY(QFile::link(fifo, path));
    } else if (setup == "device") {
        QVERIFY(QFile::link("/dev/zero", path));
    }

    // Both names are given because in the "fifo-link" row the path is only a link and the FIFO
    // itself is at the other name.
    FifoWatchdog watchdog({QFile::encodeName(path), QFile::encodeName(fifo)}, std::chrono::seconds(60));
    FileBytes file;
    const FileBytes::Status got = file.open(path, 16);
    // Stopping the watchdog and closing the writer come before the first check, since a failing
    // QVERIFY or QCOMPARE returns from the function at once.
    const bool released = watchdog.stop();
    if (writer >= 0)
        ::close(writer);
    // Checked before the status: a reader that had to be released did not reach its answer by
    // itself, so comparing that answer would mislead.
    QVERIFY2(!released, "the reader blocked on the file");
    QCOMPARE(got, status);
    QCOMPARE(file.bytes(), bytes);
    // An error text is present exactly when the status is not Ok, so callers may show it without
    // looking at the status.
    QCOMPARE(file.errorText().isEmpty(), status == FileBytes::Status::Ok);
}

// The name passes between a regular file and a writer-less FIFO, over and
// over, while it is read: every reading either gets the regular file's
// bytes or refuses the FIFO, and none waits on the FIFO.
void TestSessionFile::fifoSwappedInWhileOpening()
{
    QTemporaryDir dir;
    // Both names are encoded once, before the thread starts. The thread and this function only
    // read these arrays, which outlive the join below.
    const QByteArray path = QFile::encodeName(dir.filePath("session.json"));
    const QByteArray other = QFile::encodeName(dir.filePath("other"));
    QVERIFY(writeFile(dir.filePath("session.json"), "{}"));
    QVERIFY(makeFifo(dir.filePath("other")));
    // The swap is atomic: the name always exists.
    QCOMPARE(::renameat2(AT_FDCWD, path.constData(), AT_FDCWD, other.constData(), RENAME_EXCHANGE), 0);
    // The second exchange undoes the first, so the loop starts with the regular file at the name.
    // The pair also proves that the file system supports the exchange; otherwise the loop below
    // would wait for swaps that never come.
    QCOMPARE(::renameat2(AT_FDCWD, path.constData(), AT_FDCWD, other.constData(), RENAME_EXCHANGE), 0);

    std::atomic<bool> stop {false};
    std::atomic<long> swaps {0};
    std::thread swapper([&] {
        while (!stop.load()) {
            // Only exchanges that succeeded are counted, because the reading loop uses the count
            // as its measure of how much was really tried.
            if (::renameat2(AT_FDCWD, path.constData(), AT_FDCWD, other.constData(), RENAME_EXCHANGE) == 0)
                swaps.fetch_add(1);
        }
    });
    FifoWatchdog watchdog({path, other}, std::chrono::seconds(60));
    int readings = 0;
    int read = 0;
    int refused = 0;
    int wrong = 0;
    // Until the name has changed hands often enough, however the two
    // threads are scheduled.
    for (; readings < 20000 || swaps.load() < 2000; ++readings) {
        // A new object for each reading, so bytes left from an earlier one cannot pass for the
        // result of this one.
        FileBytes file;
        switch (file.open(QFile::decodeName(path), kMaxSessionJsonBytes)) {
        case FileBytes::Status::Ok:
            ++read;
            if (file.bytes() != "{}")
                ++wrong;
            break;
        case FileBytes::Status::NotRegular:
            ++refused;
            break;
        // Missing lands here too: the exchange leaves no moment without a file at the name, so
        // that status would be an error.
        default:
            ++wrong;
            break;
        }
    }
    // The thread must be joined before the first check: a failing check returns, and destroying a
    // std::thread that is still joinable ends the program.
    stop = true;
    swapper.join();
    const bool released = watchdog.stop();
    QVERIFY2(!released, "a reader opened the FIFO and waited on it");
    QCOMPARE(wrong, 0);
    QCOMPARE(read + refused, readings);
}

// A JSON file of a session folder read by its name.
void TestSessionFile::readingByName_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<JsonObjectFile::State>("state");
    QTest::addColumn<int>("a");
    // The value tells which file was read: 1 is the file at the name, 2 the link's target in the
    // folder, 3 the file outside. A row expecting 0 gets no object.
    QTest::newRow("file in the folder") << "inside" << JsonObjectFile::State::Object << 1;
    QTest::newRow("link to a file in the folder") << "link-inside" << JsonObjectFile::State::Object << 2;
    QTest::newRow("link to a file outside") << "link-outside" << JsonObjectFile::State::Unreadable << 0;
    // Unlike "link to a missing file" in kindsOfFile, this is not Missing: the link leads out of
    // the folder, and that decides the state whether or not the target exists.
    QTest::newRow("link to a missing file outside") << "dangling-outside" << JsonObjectFile::State::Unreadable << 0;
    QTest::newRow("not there") << "missing" << JsonObjectFile::State::Missing << 0;
    QTest::newRow("the folder is not there") << "no-folder" << JsonObjectFile::State::Missing << 0;
    QTest::newRow("FIFO") << "fifo" << JsonObjectFile::State::Unreadable << 0;
    QTest::newRow("over the bound") << "large" << JsonObjectFile::State::Unreadable << 0;
    QTest::newRow("not JSON") << "malformed" << JsonObjectFile::State::Malformed << 0;
}

void TestSessionFile::readingByName()
{
    QFETCH(QString, setup);
    QFETCH(JsonObjectFile::State, state);
    QFETCH(int, a);
    QTemporaryDir dir;
    QString folder = dir.filePath("session");
    QVERIFY(QDir().mkpath(folder));
    const QString outside = dir.filePath("outside.json");
    QVERIFY(writeFile(outside, "{\"a\":3}"));
    const QString path = folder + "/summary.json";
    if (setup == "inside") {
        QVERIFY(writeFile(path, "{\"a\":1}"));
    } else if (setup == "link-inside") {
        QVERIFY(writeFile(folder + "/real.json", "{\"a\":2}"));
        // A relative link target is resolved from the folder that holds the link, so this one
        // stays inside, while "../outside.json" below climbs to the temporary folder.
        QVERIFY(QFile::link("real.json", path));
    } else if (setup == "link-outside") {
        QVERIFY(QFile::link("../outside.json", path));
    } else if (setup == "dangling-outside") {
        QVERIFY(QFile::link("../gone.json", path));
    } else if (setup == "no-folder") {
        // Only the folder handed to the reader changes. The "session" folder made above still
        // exists.
        folder = dir.filePath("gone");
    } else if (setup == "fifo") {
        QVERIFY(makeFifo(path));
    } else if (setup == "large") {
        // Valid JSON of 24 bytes, so only the bound of 16 can refuse it. The malformed text below
        // has 5 bytes and gets past the bound to the parser.
        QVERIFY(writeFile(path, "{\"a\":1,\"padding\":\"....\"}"));
    } else if (setup == "malformed") {
        QVERIFY(writeFile(path, "{\"a\":"));
    }

    FifoWatchdog watchdog({QFile::encodeName(path)}, std::chrono::seconds(60));
    const JsonObjectFile file = readSessionJsonFile(folder, "summary.json", 16);
    QVERIFY2(!watchdog.stop(), "the reader blocked on the file");
    QCOMPARE(file.state, state);
    // Without an object the lookup gives an undefined value, which toInt() turns into 0, as the
    // failing rows expect.
    QCOMPARE(file.object.value("a").toInt(), a);
    QCOMPARE(file.errorText.isEmpty(), state == JsonObjectFile::State::Object);
}

// The class is declared in a .cpp file, so its moc output has to be included here, after the
// declaration.
VELMARINTH_TEST_MAIN_CORE(TestSessionFile)
#include "tst_session_file.moc"
