#pragma once
// What every network fuzz target shares: a process set up like a test (a
// private HOME and XDG tree, the program's identity, a QCoreApplication,
// logging silenced), a reader that cuts an input into the fields a target
// needs, a copy of bytes that ends exactly at an unreadable page (so that a
// library we do not instrument, such as libplist, crashes on the first byte
// it reads past the input instead of reading on unseen), and the check that
// turns a broken invariant into a crash libFuzzer reports.
//
// Set VELMARINTH_FUZZ_LOG=1 to see the program's log while reproducing a
// crash.

#include "app/shell/Application.h"
#include "tests/support/PrivateHome.h"
#include "tests/support/TreeSnapshot.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velmarinth::fuzz {

[[noreturn]] inline void fail(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(cond)                                                                                              \
    do {                                                                                                              \
        if (!(cond))                                                                                                  \
            ::velmarinth::fuzz::fail(#cond, __FILE__, __LINE__);                                                      \
    } while (0)

// Everything under `dir` as it stands on disk (links not followed), for the
// check that a target wrote nothing there.
inline QMap<QByteArray, QByteArray> folderSnapshot(const QString &dir)
{
    return ::velmarinth::test::snapshotTree(QFile::encodeName(dir));
}

// Whether `dir` is as `before` showed it; what changed goes to stderr.
inline bool folderUnchanged(const QString &dir, const QMap<QByteArray, QByteArray> &before)
{
    const QList<QByteArray> changes = ::velmarinth::test::treeChanges(before, folderSnapshot(dir));
    for (const QByteArray &change : changes)
        std::fprintf(stderr, "changed under %s: %s\n", QFile::encodeName(dir).constData(), change.constData());
    return changes.isEmpty();
}

// Once per process, before anything else: the private tree, the
// application object and the log filter. Returns the application; `gui`
// makes it a QGuiApplication (fonts, painting text) on the offscreen
// platform, which the first call decides. An application made before the
// first call (a QApplication for widgets) is used as it is.
inline QCoreApplication *setUpProcess(bool gui = false)
{
    static QCoreApplication *app = [gui] {
        static QTemporaryDir root(QDir::tempPath() + QStringLiteral("/velmarinth-fuzz-XXXXXX"));
        ::velmarinth::test::usePrivateHome(root.path());
        qunsetenv("VELMARINTH_DEBUG");
        qunsetenv("VELMARINTH_LOG");
        static int argc = 1;
        static char name[] = "velmarinth-fuzz";
        static char *argv[] = {name, nullptr};
        // A target whose code needs a QApplication (widgets) makes it first.
        QCoreApplication *application = QCoreApplication::instance();
        if (!application && gui) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            application = new QGuiApplication(argc, argv);
        } else if (!application) {
            application = new QCoreApplication(argc, argv);
        }
        applyApplicationIdentity();
        if (qgetenv("VELMARINTH_FUZZ_LOG") != "1") {
            // Formatting still runs, so every log statement is exercised.
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        }
        return application;
    }();
    return app;
}

// The libFuzzer initializer of a target that needs only the set-up above.
#define VELMARINTH_FUZZ_PROCESS_INITIALIZER()                                                                         \
    extern "C" int LLVMFuzzerInitialize(int *, char ***)                                                              \
    {                                                                                                                 \
        ::velmarinth::fuzz::setUpProcess();                                                                           \
        return 0;                                                                                                     \
    }

// Objects deleted with deleteLater are gone after this.
inline void deletePending()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Consumes an input front to back. Reads past the end give zeros and an
// empty tail, so every input is usable.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_pos >= m_size; }
    size_t left() const { return m_size - m_pos; }

    uint8_t u8() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t u16() // little-endian
    {
        const uint16_t lo = u8();
        return uint16_t(lo | (uint16_t(u8()) << 8));
    }
    uint32_t u32()
    {
        const uint32_t lo = u16();
        return lo | (uint32_t(u16()) << 16);
    }
    QByteArray bytes(size_t n)
    {
        n = std::min(n, left());
        QByteArray out(reinterpret_cast<const char *>(m_data + m_pos), qsizetype(n));
        m_pos += n;
        return out;
    }
    // A record: a 16-bit length, then that many bytes (fewer at the end).
    QByteArray record() { return bytes(u16()); }
    QByteArray rest() { return bytes(left()); }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A copy of bytes placed so that its last byte is the last byte of a
// readable page; the next page is unreadable.
class GuardedBytes {
public:
    GuardedBytes(const void *data, size_t size)
    {
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        m_mapped = (size + page - 1) / page * page + page;
        m_base = static_cast<uint8_t *>(::mmap(nullptr, m_mapped, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (m_base == MAP_FAILED)
            std::abort();
        ::mprotect(m_base + m_mapped - page, page, PROT_NONE);
        m_data = m_base + m_mapped - page - size;
        if (size)
            std::memcpy(m_data, data, size);
        m_size = size;
    }
    ~GuardedBytes() { ::munmap(m_base, m_mapped); }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;

    const uint8_t *data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    uint8_t *m_base = nullptr;
    size_t m_mapped = 0;
    uint8_t *m_data = nullptr;
    size_t m_size = 0;
};

inline std::vector<uint8_t> toVector(const QByteArray &bytes)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

inline QByteArray toQ(const std::vector<uint8_t> &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

} // namespace velmarinth::fuzz
