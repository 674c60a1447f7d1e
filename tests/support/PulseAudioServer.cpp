/*
 * Runs a private PulseAudio daemon with null sinks and sources for tests, and records what is
 * played through it. Devices are registered first; start() turns them into module arguments,
 * launches the daemon and waits until it answers on a socket in the private folder. Clients,
 * including pactl() and PulseRecorder, reach it through that socket's address. A helper recorder,
 * the pacemaker, runs beside the daemon to keep the default sink's blocks short, and it is stopped
 * before the daemon. PulseRecorder runs parec on one source and collects the raw float samples.
 */
#include "tests/support/PulseAudioServer.h"

#include "tests/support/ProcessSpace.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

#include <vector>

namespace velmarinth::test {
namespace {

// The daemon's -L option takes a module and its arguments as a single string, such as
// "module-null-sink sink_name=velmarinth_test_out format=float32le rate=44100 channels=2". Spaces
// separate the arguments, so device names must not contain any.
QString moduleArg(const QString &module, const QStringList &args)
{
    return module + QLatin1Char(' ') + args.join(QLatin1Char(' '));
}

// The daemon and recorders end with the test process, also when a time-out
// kills it, so no daemon outlives its test.
void dieWithParent(QProcess &p)
{
    // The modifier runs in the child between fork and exec, so it must keep to plain system calls.
    // The setting survives the exec. Linux ties the signal to the thread that forked, so start
    // these processes from a thread that lives as long as they should.
    p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

} // namespace

PulseAudioServer::PulseAudioServer()
    // Short base path: the socket path must fit a sockaddr_un.
    : m_dir(QStringLiteral("/tmp/vm-pa-XXXXXX"))
{
    QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (const char *sub : {"runtime", "state", "home", "config"}) {
        QDir().mkpath(m_dir.filePath(QLatin1String(sub)));
        QFile::setPermissions(m_dir.filePath(QLatin1String(sub)),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // Without this setting a client that finds no daemon could start one of its own, and a test
    // that killed the daemon would be talking to another.
    QFile conf(m_dir.filePath(QStringLiteral("client.conf")));
    if (conf.open(QIODevice::WriteOnly))
        conf.write("autospawn = no\n");
}

PulseAudioServer::~PulseAudioServer()
{
    // Runs before the members are destroyed, so the daemon is gone by the time its folder is
    // removed.
    stop();
}

void PulseAudioServer::addSink(const QString &name, int rate, int channels)
{
    // Only noted here; start() passes the list on the command line, so a device added while the
    // daemon runs appears after the next start. The first one added becomes the default.
    m_sinks.append({name, rate, channels});
}

void PulseAudioServer::addSource(const QString &name, int rate, int channels)
{
    m_sources.append({name, rate, channels});
}

QString PulseAudioServer::serverAddress() const
{
    return QStringLiteral("unix:") + m_dir.filePath(QStringLiteral("native"));
}

QString PulseAudioServer::defaultSink() const
{
    // Must agree with start(), which creates a sink of this name when none was added.
    return m_sinks.isEmpty() ? QStringLiteral("velmarinth_test_out") : m_sinks.first().name;
}

QString PulseAudioServer::defaultSource() const
{
    return m_sources.isEmpty() ? QStringLiteral("velmarinth_test_in") : m_sources.first().name;
}

QProcessEnvironment PulseAudioServer::clientEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), serverAddress());
    env.insert(QStringLiteral("PULSE_CLIENTCONFIG"), m_dir.filePath(QStringLiteral("client.conf")));
    return env;
}

void PulseAudioServer::exportToEnvironment() const
{
    // For PulseAudio clients inside the test process. The address depends only on the folder, so
    // this may come before start(), but it must come before those clients connect.
    qputenv("PULSE_SERVER", serverAddress().toUtf8());
    qputenv("PULSE_CLIENTCONFIG", m_dir.filePath(QStringLiteral("client.conf")).toUtf8());
}

bool PulseAudioServer::isRunning() const
{
    return m_daemon && m_daemon->state() == QProcess::Running;
}

qint64 PulseAudioServer::daemonPid() const
{
    return isRunning() ? m_daemon->processId() : 0;
}

QString PulseAudioServer::log() const
{
    // The daemon's output is appended, so after a restart this holds the earlier runs too.
    QFile f(m_dir.filePath(QStringLiteral("daemon.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool PulseAudioServer::start(QString *error)
{
    if (isRunning())
        return true;
    if (!m_dir.isValid()) {
        if (error)
            *error = QStringLiteral("no private folder for the daemon");
        return false;
    }
    // With nothing registered, the daemon still gets one stereo sink and one stereo source at
    // 44100 Hz.
    const QList<Device> sinks = m_sinks.isEmpty() ? QList<Device>{{defaultSink(), 44100, 2}} : m_sinks;
    const QList<Device> sources = m_sources.isEmpty() ? QList<Device>{{defaultSource(), 44100, 2}} : m_sources;

    // -n skips the default startup script, so only the modules listed below are loaded. Staying in
    // the foreground keeps the daemon a direct child, which its pid, its state and the death
    // signal all rely on. The idle time of -1 keeps it up while no client is connected.
    QStringList args{QStringLiteral("-n"),
                     QStringLiteral("--daemonize=no"),
                     QStringLiteral("--system=false"),
                     QStringLiteral("--exit-idle-time=-1"),
                     QStringLiteral("--use-pid-file=no"),
                     QStringLiteral("--realtime=no"),
                     QStringLiteral("--high-priority=no"),
                     QStringLiteral("--disallow-module-loading=no"),
                     QStringLiteral("--log-target=stderr"),
                     // A loaded test machine must not make the daemon end
                     // itself for the CPU it spent.
                     QStringLiteral("--no-cpu-limit=true")};
    if (!m_sharedMemory)
        args << QStringLiteral("--disable-shm=true");
    for (const Device &d : sinks)
        args << QStringLiteral("-L")
             << moduleArg(QStringLiteral("module-null-sink"),
                          {QStringLiteral("sink_name=") + d.name, QStringLiteral("format=float32le"),
                           QStringLiteral("rate=%1").arg(d.rate), QStringLiteral("channels=%1").arg(d.channels)});
    for (const Device &d : sources)
        args << QStringLiteral("-L")
             << moduleArg(QStringLiteral("module-null-source"),
                          {QStringLiteral("source_name=") + d.name, QStringLiteral("format=float32le"),
                           QStringLiteral("rate=%1").arg(d.rate), QStringLiteral("channels=%1").arg(d.channels)});
    // Anonymous access is safe here: the socket sits in a 0700 folder.
    args << QStringLiteral("-L")
         << moduleArg(QStringLiteral("module-native-protocol-unix"),
                      {QStringLiteral("auth-anonymous=1"),
                       QStringLiteral("socket=") + m_dir.filePath(QStringLiteral("native"))});

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_dir.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), m_dir.filePath(QStringLiteral("state")));
    // An inherited server address, session bus or display would tie the daemon to the environment
    // the test was started from.
    env.remove(QStringLiteral("PULSE_SERVER"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("DISPLAY"));

    // A stale socket from an earlier (killed) daemon would block the bind.
    QFile::remove(m_dir.filePath(QStringLiteral("native")));

    m_daemon = std::make_unique<QProcess>();
    dieWithParent(*m_daemon);
    m_daemon->setProcessEnvironment(env);
    m_daemon->setProcessChannelMode(QProcess::MergedChannels);
    m_daemon->setStandardOutputFile(m_dir.filePath(QStringLiteral("daemon.log")), QIODevice::Append);
    m_daemon->start(QStringLiteral("pulseaudio"), args);
    if (!m_daemon->waitForStarted(10000)) {
        if (error)
            *error = QStringLiteral("pulseaudio did not start: ") + m_daemon->errorString();
        m_daemon.reset();
        return false;
    }
    recordStartedProcess(pid_t(m_daemon->processId()), QStringLiteral("pulseaudio"));

    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        if (m_daemon->state() != QProcess::Running)
            break;
        // The socket file alone does not show that the daemon serves requests, so a completed
        // pactl request is required as well. The file test comes first and saves launching pactl
        // while there is nothing to connect to.
        if (QFile::exists(m_dir.filePath(QStringLiteral("native"))) && pactl({QStringLiteral("info")}) == 0) {
            pactl({QStringLiteral("set-default-sink"), sinks.first().name});
            pactl({QStringLiteral("set-default-source"), sources.first().name});
            // Comes after the daemon has answered, since the pacemaker is a client and needs the
            // default sink to exist. Its failure does not fail the start.
            startPacemaker();
            return true;
        }
        QThread::msleep(50);
    }
    if (error)
        *error = QStringLiteral("pulseaudio did not come up; log:\n") + log();
    // Comes after the log was read for the message, and clears m_daemon so that a later start()
    // begins afresh.
    stop();
    return false;
}

void PulseAudioServer::startPacemaker()
{
    m_pacemaker = std::make_unique<QProcess>();
    dieWithParent(*m_pacemaker);
    m_pacemaker->setProcessEnvironment(clientEnvironment());
    m_pacemaker->setStandardOutputFile(QProcess::nullDevice());
    m_pacemaker->setStandardErrorFile(QProcess::nullDevice());
    // Recording the sink's monitor with a 10 ms latency request is what makes the sink render in
    // short blocks. The samples themselves go to the null device.
    m_pacemaker->start(QStringLiteral("parec"),
                       {QStringLiteral("-s"), serverAddress(), QStringLiteral("--device=") + monitorOf(defaultSink()),
                        QStringLiteral("--format=float32le"), QStringLiteral("--latency-msec=10"),
                        QStringLiteral("--raw")});
    if (!m_pacemaker->waitForStarted(5000))
        return;
    // The sink takes the shorter blocks from its next render on, which may
    // be two seconds away: once the client is connected, a suspend and
    // resume starts the sink's clock again at once.
    QDeadlineTimer deadline(5000);
    // A non-empty list means a recorder is attached. During start() that can be taken as the
    // pacemaker, as the test has not been told yet that the daemon is up.
    QByteArray outputs;
    while (!deadline.hasExpired() && m_pacemaker->state() == QProcess::Running) {
        if (pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}, &outputs) == 0
            && !outputs.trimmed().isEmpty()) {
            pactl({QStringLiteral("suspend-sink"), defaultSink(), QStringLiteral("1")});
            pactl({QStringLiteral("suspend-sink"), defaultSink(), QStringLiteral("0")});
            return;
        }
        QThread::msleep(10);
    }
}

void PulseAudioServer::stopPacemaker()
{
    if (!m_pacemaker)
        return;
    if (m_pacemaker->state() != QProcess::NotRunning) {
        // Killed outright, as its output is discarded and there is nothing to flush.
        m_pacemaker->kill();
        m_pacemaker->waitForFinished(3000);
    }
    m_pacemaker.reset();
}

void PulseAudioServer::stop()
{
    // The pacemaker is a client of the daemon, so it goes first; otherwise it would see its server
    // vanish.
    stopPacemaker();
    if (!m_daemon)
        return;
    if (m_daemon->state() != QProcess::NotRunning) {
        m_daemon->terminate();
        if (!m_daemon->waitForFinished(5000)) {
            m_daemon->kill();
            m_daemon->waitForFinished(3000);
        }
    }
    m_daemon.reset();
}

// Simulates a crash: SIGKILL gives the daemon no chance to clean up, so its socket file may
// remain, which start() removes. The registered devices are kept, and a restart brings back the
// same set at the same address.
void PulseAudioServer::kill()
{
    stopPacemaker();
    if (!m_daemon)
        return;
    if (m_daemon->state() != QProcess::NotRunning) {
        m_daemon->kill();
        m_daemon->waitForFinished(3000);
    }
    m_daemon.reset();
}

// Leaves the daemon running until the process ends, even after this object is destroyed.
// Afterwards both pointers are null, so isRunning() is false and stop() has nothing to end.
void PulseAudioServer::endWithProcess()
{
    // The objects are kept, never destroyed (destroying a QProcess ends it),
    // and stay reachable so that the leak checker does not count them. Both
    // children already die with this process.
    static auto *kept = new std::vector<std::unique_ptr<QProcess>>;
    if (m_pacemaker)
        kept->push_back(std::move(m_pacemaker));
    if (m_daemon)
        kept->push_back(std::move(m_daemon));
    // The daemon still needs its folder when this object goes, so the removal passes to the
    // detached shell below.
    m_dir.setAutoRemove(false);
    QProcess cleaner;
    cleaner.setProgram(QStringLiteral("sh"));
    // The second "sh" fills $0, which makes $1 the pid of this process and $2 the folder. kill -0
    // sends no signal and only tests whether the pid exists; the final two seconds give the daemon
    // time to end after its death signal.
    cleaner.setArguments({QStringLiteral("-c"),
                          QStringLiteral("while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; sleep 2; rm -rf -- \"$2\""),
                          QStringLiteral("sh"), QString::number(QCoreApplication::applicationPid()), m_dir.path()});
    cleaner.setStandardOutputFile(QProcess::nullDevice());
    cleaner.setStandardErrorFile(QProcess::nullDevice());
    cleaner.startDetached();
}

// Returns pactl's own exit code, -1 when it could not start or crashed, and -2 when it was killed
// after 10 seconds. The output includes its error text and is left untouched on the early returns.
int PulseAudioServer::pactl(const QStringList &args, QByteArray *output) const
{
    QProcess p;
    p.setProcessEnvironment(clientEnvironment());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("pactl"), QStringList{QStringLiteral("-s"), serverAddress()} + args);
    if (!p.waitForStarted(5000))
        return -1;
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(3000);
        return -2;
    }
    if (output)
        *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

PulseRecorder::PulseRecorder(const PulseAudioServer &server)
    : m_server(server)
{
}

PulseRecorder::~PulseRecorder()
{
    stop();
}

// Returns true only once the first bytes have arrived, so sound played afterwards meets a recorder
// that is already connected. Those first bytes stay part of the recording. A frame takes 4 bytes
// per channel: 44100 Hz stereo gives 352800 bytes a second.
bool PulseRecorder::start(const QString &source, int rate, int channels, QString *error)
{
    m_rate = rate;
    m_channels = channels;
    m_data.clear();
    m_proc.setProcessEnvironment(m_server.clientEnvironment());
    // Error text must not mix with the samples; kept apart, it also serves the failure message
    // below.
    m_proc.setProcessChannelMode(QProcess::SeparateChannels);
    dieWithParent(m_proc);
    m_proc.start(QStringLiteral("parec"),
                 {QStringLiteral("-s"), m_server.serverAddress(), QStringLiteral("--device=") + source,
                  QStringLiteral("--format=float32le"), QStringLiteral("--rate=%1").arg(rate),
                  QStringLiteral("--channels=%1").arg(channels), QStringLiteral("--latency-msec=10"),
                  QStringLiteral("--raw")});
    if (!m_proc.waitForStarted(5000)) {
        if (error)
            *error = QStringLiteral("parec did not start: ") + m_proc.errorString();
        return false;
    }
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && m_proc.state() == QProcess::Running) {
        if (m_proc.waitForReadyRead(100)) {
            m_data += m_proc.readAllStandardOutput();
            if (!m_data.isEmpty())
                return true;
        }
    }
    if (error)
        *error = QStringLiteral("parec delivered nothing: ") + QString::fromUtf8(m_proc.readAllStandardError());
    return false;
}

QByteArray PulseRecorder::takeSoFar()
{
    // Adds only what QProcess has already buffered and clears nothing: every call returns the
    // recording from its start, so two results overlap.
    m_data += m_proc.readAllStandardOutput();
    return m_data;
}

QByteArray PulseRecorder::stop()
{
    if (m_proc.state() != QProcess::NotRunning) {
        m_data += m_proc.readAllStandardOutput();
        m_proc.terminate();
        if (!m_proc.waitForFinished(3000)) {
            m_proc.kill();
            m_proc.waitForFinished(3000);
        }
        // Picks up the samples that arrived while parec was ending. The data is kept until the
        // next start(), so a second stop() returns the same recording.
        m_data += m_proc.readAllStandardOutput();
    }
    return m_data;
}

} // namespace velmarinth::test
