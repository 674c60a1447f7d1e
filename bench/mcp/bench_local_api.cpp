// The local HTTP interface under load, beside `python3 -m http.server`
// serving the same tree:
// - npm autocannon (bounded: a fixed number of connections for a fixed
//   time, 127.0.0.1 only) on /api/sessions with 1,000 session folders and on
//   a 3 MB keyframe; requests per second and p99 latency for both servers.
//   python's counterparts are the directory listing of the sessions root and
//   the same keyframe file;
// - what the load costs the GUI thread, which serves every request: the
//   longest single event dispatch (the longest time no frame could be
//   painted), the 99th percentile of dispatches, the share of wall time the
//   thread was busy, and how often a 33 ms live-view tick came late by a
//   whole frame or more.
// Runs alternate ours / python on the same cores (--cores=N, default 4) and
// print the load average beside every figure.
//
// Options: --cores=N, --seconds=S (per run, default 5), --connections=C
// (default 8, below the server's connection cap), --rounds=R (default 2).

#include "bench/support/BenchCores.h"
#include "mcp/LocalApiServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace velmarinth;

namespace {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds, so a dispatch of 1,500 microseconds reads 1.5. The clock is the steady
// one, so a change of the system time cannot bend a measurement.
double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Times every outermost event dispatch of the GUI thread while recording.
class StallMeter : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;

    // Only a dispatch entered at depth 0 while recording is timed. One that runs inside it,
    // through a direct send or a nested event loop, is already part of the outer time; recording
    // it too would count that time twice in the busy sum. The depth is also kept while not
    // recording, so that after a begin() from inside a handler the inner dispatches are not
    // mistaken for outermost ones.
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (m_depth > 0 || !m_recording) {
            ++m_depth;
            const bool done = QCoreApplication::notify(receiver, event);
            --m_depth;
            return done;
        }
        ++m_depth;
        const auto t0 = Clock::now();
        const bool done = QCoreApplication::notify(receiver, event);
        m_dispatches.push_back(msSince(t0));
        --m_depth;
        return done;
    }

    // Drops the previous run's samples, so dispatches() holds one run at a time.
    void begin()
    {
        m_dispatches.clear();
        m_recording = true;
    }
    // Leaves the samples in place for reading, and does no harm when begin() was not called, as in
    // the python runs.
    void end() { m_recording = false; }
    const std::vector<double> &dispatches() const { return m_dispatches; }

private:
    // Number of dispatches now on the stack; 0 means the next one is an outermost one.
    int m_depth = 0;
    bool m_recording = false;
    std::vector<double> m_dispatches;
};

// Keeps the first three fields, the 1, 5 and 15 minute averages: "0.52 0.41 0.30 1/812 4711"
// becomes "0.52 0.41 0.30". Gives "?" where the file cannot be opened.
QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2);
}

// The figures of one run. With ok false only load has been filled in and the other figures are
// still zero.
struct Run {
    bool ok = false;
    double rps = 0;
    double p50 = 0;
    double p99 = 0;
    qint64 requests = 0;
    // Connection errors and timeouts added together.
    qint64 errors = 0;
    qint64 non2xx = 0;
    QString load;
    QString errorKinds;
    // GUI thread (ours only).
    double longestDispatchMs = 0;
    double p99DispatchMs = 0;
    // A fraction of the run's wall time, turned into percent only when printed.
    double busyShare = 0;
    int lateTicks = 0;
    double longestTickGapMs = 0;
    int served = 0;
};

// Holds the application by reference, so the StallMeter must outlive it.
class Bench {
public:
    Bench(StallMeter &app, int connections, int seconds) : m_app(app), m_connections(connections), m_seconds(seconds) {}

    // One autocannon run; `gui` records the GUI thread while it lasts.
    Run cannon(const QString &url, bool gui, mcp::LocalApiServer *server)
    {
        Run run;
        QProcess node;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // cannon.js lies in bench/mcp, outside the folder that holds the node modules; NODE_PATH
        // lets its require calls find them there.
        env.insert(QStringLiteral("NODE_PATH"), QStringLiteral(VELMARINTH_SOURCE_DIR_TEXT "/tests/node_modules"));
        node.setProcessEnvironment(env);
        node.setProcessChannelMode(QProcess::SeparateChannels);

        // Counts the requests our server reports as served, to set beside the client's own number.
        // The python runs pass a null server and leave it at 0.
        int served = 0;
        QMetaObject::Connection counted;
        if (server)
            counted = QObject::connect(server, &mcp::LocalApiServer::requestServed, [&] { ++served; });

        // The live view's repaint tick.
        QTimer tick;
        // Qt's default coarse timer may shift a tick by about 5% of its interval, which would blur
        // the gaps measured here.
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(33);
        Clock::time_point last = Clock::now();
        int late = 0;
        double longestGap = 0;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const double gap = msSince(last);
            last = Clock::now();
            longestGap = std::max(longestGap, gap);
            // 66 ms is two intervals, so the tick came at least one whole frame late: a gap of 50
            // ms does not count, one of 70 ms does. A gap of 200 ms still adds just one late tick;
            // its length shows in longestGap.
            if (gap >= 66.0)
                ++late;
        });

        QEventLoop loop;
        // Either signal ends the wait, so a child that crashes or hits a process error does not
        // leave the loop waiting for a normal finish.
        QObject::connect(&node, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(&node, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        const auto t0 = Clock::now();
        if (gui)
            m_app.begin();
        tick.start();
        // Taken again after the setup, so that the first gap does not include the time spent on
        // the connections above.
        last = Clock::now();
        node.start(QStringLiteral("node"), {QStringLiteral(VELMARINTH_SOURCE_DIR_TEXT "/bench/mcp/cannon.js"), url,
                                            QString::number(m_connections), QString::number(m_seconds)});
        // The wait has to be an event loop and not a blocking waitForFinished: our server answers
        // on this same thread, and without the loop no request would be served. If node does not
        // start, the loop is skipped, since no later signal would end it.
        if (node.waitForStarted(5000))
            loop.exec();
        tick.stop();
        m_app.end();
        const double wallMs = msSince(t0);
        // The lambda refers to the local counter while the server lives on into the next run, so
        // the connection must go before this method returns. For a null server the handle is empty
        // and this does nothing.
        QObject::disconnect(counted);
        // Reached with a live process when it ended the loop by an error or was not seen to start
        // in time.
        if (node.state() != QProcess::NotRunning) {
            node.kill();
            node.waitForFinished(3000);
        }
        run.load = loadAverage();
        const QJsonObject r = QJsonDocument::fromJson(node.readAllStandardOutput()).object();
        // Success is judged by the output, not the exit code: text that is not a JSON object
        // parses to an empty one and leaves ok false.
        if (r.isEmpty()) {
            std::fprintf(stderr, "autocannon failed: %s\n", node.readAllStandardError().constData());
            return run;
        }
        run.ok = true;
        run.rps = r.value("rps").toDouble();
        run.p50 = r.value("p50").toDouble();
        run.p99 = r.value("p99").toDouble();
        run.requests = r.value("requests").toInteger();
        run.errors = r.value("errors").toInteger() + r.value("timeouts").toInteger();
        run.non2xx = r.value("non2xx").toInteger();
        run.errorKinds =
            QString::fromUtf8(QJsonDocument(r.value("errorKinds").toObject()).toJson(QJsonDocument::Compact));
        run.served = served;
        run.lateTicks = late;
        run.longestTickGapMs = longestGap;
        if (gui) {
            // A copy, because the meter gives out a const reference and the percentile needs
            // sorted values.
            std::vector<double> d = m_app.dispatches();
            std::sort(d.begin(), d.end());
            double busy = 0;
            for (double v : d)
                busy += v;
            if (!d.empty()) {
                run.longestDispatchMs = d.back();
                // With 200 dispatches the index is 198, the second longest; with a single one it
                // is 0.
                run.p99DispatchMs = d[std::min(d.size() - 1, size_t(double(d.size()) * 0.99))];
            }
            // Nested dispatches were left out, so the times do not overlap and their sum can be
            // set against the wall time.
            run.busyShare = wallMs > 0 ? busy / wallMs : 0;
        }
        return run;
    }

private:
    StallMeter &m_app;
    int m_connections;
    int m_seconds;
};

// python3 -m http.server on 127.0.0.1 serving `root`, ended with the bench.
class PythonServer {
public:
    // Asks the process to end first and kills it after 3 s, also when start() gave up halfway.
    ~PythonServer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000)) {
                m_process.kill();
                m_process.waitForFinished(3000);
            }
        }
    }

    bool start(const QString &root)
    {
        // Listening on port 0 makes the system pick a free port. The probe is closed again so that
        // python can bind the same number.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return false;
        m_port = probe.serverPort();
        probe.close();
        // Its request log would fill an unread pipe.
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(QStringLiteral("python3"), {QStringLiteral("-m"), QStringLiteral("http.server"),
                                                    QString::number(m_port), QStringLiteral("--bind"),
                                                    QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), root});
        if (!m_process.waitForStarted(5000))
            return false;
        // A started process is not yet a listening one, so the port is tried until it accepts. A
        // refused attempt returns early and costs little more than the 100 ms pause, so giving up
        // takes about 10 s at the least and 30 s at the most.
        for (int i = 0; i < 100; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            if (socket.waitForConnected(200))
                return true;
            QThread::msleep(100);
        }
        return false;
    }
    quint16 port() const { return m_port; }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// 1,000 session folders with a session.json each; the first one also holds
// a 3 MB keyframe. Returns the first session's id.
QString buildTree(const QString &root)
{
    QString first;
    for (int i = 0; i < 1000; ++i) {
        // The month steps every 28 folders and wraps after 12, so folder 0 is 202601_000000,
        // folder 28 is 202602_000028 and folder 336 is back in month 01. The six-digit index is
        // what keeps the names unique.
        const QString id = QStringLiteral("2026%1_%2")
                               .arg(1 + i / 28 % 12, 2, 10, QLatin1Char('0'))
                               .arg(i, 6, 10, QLatin1Char('0'));
        if (first.isEmpty())
            first = id;
        const QString dir = root + QLatin1Char('/') + id;
        if (!QDir().mkpath(dir + QStringLiteral("/keyframes")))
            return {};
        const QString start = QStringLiteral("2026-01-01T10:%1:00").arg(i % 60, 2, 10, QLatin1Char('0'));
        const QJsonObject meta{{"start_time", start},
                               {"duration", 12.5 + i},
                               {"keyframe_count", i % 40},
                               {"title", QStringLiteral("Session %1").arg(i)},
                               {"device", QStringLiteral("iPhone")},
                               {"resolution", QStringLiteral("1170x2532")}};
        if (!writeFile(dir + QStringLiteral("/session.json"), QJsonDocument(meta).toJson()))
            return {};
    }
    // Left uninitialized because the loop fills all 3,145,728 bytes. Random bytes do not compress,
    // and nothing here needs a valid picture behind the .png name.
    QByteArray keyframe(3 * 1024 * 1024, Qt::Uninitialized);
    for (char &c : keyframe)
        c = char(QRandomGenerator::global()->bounded(256));
    if (!writeFile(root + QLatin1Char('/') + first + QStringLiteral("/keyframes/kf_big.png"), keyframe))
        return {};
    return first;
}

// The error kinds appear only when there were errors. The casts make the 64-bit counts match %lld
// on each platform.
void print(const char *who, const Run &r)
{
    std::printf("  %-22s %8.1f req/s  p50 %6.1f ms  p99 %6.1f ms  requests %6lld  errors %lld %s  non-2xx %lld  "
                "(load %s)\n",
                who, r.rps, r.p50, r.p99, (long long)r.requests, (long long)r.errors,
                r.errors ? qPrintable(r.errorKinds) : "", (long long)r.non2xx, qPrintable(r.load));
}

// Meant for a run made with gui true; otherwise the dispatch figures are still zero.
void printGui(const Run &r)
{
    std::printf("  %-22s longest dispatch %.2f ms, p99 dispatch %.3f ms, busy %.0f%% of wall; "
                "33 ms tick: longest gap %.1f ms, %d ticks late by a frame or more; served %d\n",
                "  GUI thread:", r.longestDispatchMs, r.p99DispatchMs, r.busyShare * 100, r.longestTickGapMs,
                r.lateTicks, r.served);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    const int cores = bench::takeCoresArgument(argc, argv, rest, 4);
    int seconds = 5;
    int connections = 8;
    int rounds = 2;
    // A value that is not a number reads as 0 and is raised to 1 by the lower bounds.
    for (char *a : rest) {
        if (std::strncmp(a, "--seconds=", 10) == 0)
            seconds = std::max(1, std::atoi(a + 10));
        else if (std::strncmp(a, "--connections=", 14) == 0)
            connections = std::clamp(std::atoi(a + 14), 1, 30);
        else if (std::strncmp(a, "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(a + 9));
    }
    // Qt is shown the program name alone. QCoreApplication keeps a reference to this count, so the
    // variable must live as long as app.
    int qtArgc = 1;
    StallMeter app(qtArgc, argv);
    // Silences the program's own log categories, so that logging does not add to the times
    // measured.
    QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.*=false"));

    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/sessions");
    // Each failed step ends in an empty id, so the one check below covers the folder, the root and
    // the tree.
    const QString first = dir.isValid() && QDir().mkpath(root) ? buildTree(root) : QString();
    if (first.isEmpty()) {
        std::fprintf(stderr, "cannot build the session tree\n");
        return 1;
    }

    mcp::LocalApiServer server;
    server.setSessionsRoot(root);
    if (!server.start(0)) {
        std::fprintf(stderr, "the local API did not start\n");
        return 1;
    }
    PythonServer python;
    if (!python.start(root)) {
        std::fprintf(stderr, "python3 -m http.server did not start\n");
        return 1;
    }

    std::printf("cores %d, %d connections, %d s per run, %d rounds, 1,000 sessions\n", cores, connections, seconds,
                rounds);
    Bench bench(app, connections, seconds);
    struct Route {
        const char *title;
        QString ours;
        QString theirs;
    };
    const QString ours = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    const QString theirs = QStringLiteral("http://127.0.0.1:%1").arg(python.port());
    // Our route names the keyframe without its suffix, while python needs the real file name; both
    // lead to the same bytes.
    const Route routes[] = {
        {"/api/sessions (1,000 folders) vs python directory listing", ours + QStringLiteral("/api/sessions"),
         theirs + QStringLiteral("/")},
        {"3 MB keyframe vs python serving the same file",
         ours + QStringLiteral("/api/sessions/%1/keyframes/kf_big").arg(first),
         theirs + QStringLiteral("/%1/keyframes/kf_big.png").arg(first)},
    };
    int failures = 0;
    for (const Route &route : routes) {
        std::printf("%s\n", route.title);
        double oursRps = 0, theirsRps = 0, oursP99 = 0, theirsP99 = 0, longest = 0;
        for (int round = 0; round < rounds; ++round) {
            const Run a = bench.cannon(route.ours, true, &server);
            print("ours", a);
            printGui(a);
            const Run b = bench.cannon(route.theirs, false, nullptr);
            print("python3 -m http.server", b);
            // A round fails when either side gave no result or answered with anything but a 2xx
            // status, since its speed would then not be that of the real content.
            if (!a.ok || !b.ok || a.non2xx || b.non2xx)
                ++failures;
            // Throughput is averaged over the rounds, so 900 and 1,100 req/s give 1,000, while
            // latency and stall keep the worst round.
            oursRps += a.rps / rounds;
            theirsRps += b.rps / rounds;
            oursP99 = std::max(oursP99, a.p99);
            theirsP99 = std::max(theirsP99, b.p99);
            longest = std::max(longest, a.longestDispatchMs);
        }
        std::printf("  => req/s ours/python %.2f; worst p99 ours %.1f ms vs python %.1f ms; longest GUI stall %.1f ms "
                    "vs the 33 ms frame (%.2f frames)\n",
                    theirsRps > 0 ? oursRps / theirsRps : 0.0, oursP99, theirsP99, longest, longest / 33.0);
    }
    // 2 stands for failed rounds, 1 for a setup that did not come up.
    return failures == 0 ? 0 : 2;
}
