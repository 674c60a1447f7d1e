// Runs a program inside a private network lab, for tests written in other
// languages, for later test suites and for trying the receiver by hand:
//
//   velmarinth_netns_run [--lan NAME=CIDR]... [--avahi] [--] PROGRAM [ARG...]
//
// Without --lan the lab has one LAN port, eth0 with 198.18.0.2/24 (a range
// reserved for network tests), which also carries multicast sent without a
// chosen interface. --avahi starts avahi-daemon on the lab's system bus.
// The exit code is the program's; 77 means the lab could not be built (not
// root), 1 any other lab failure.

#include "tests/support/ProcessSpace.h"
#include "tests/support/netns/NetworkLab.h"

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>

using velmarinth::test::NetworkLab;

int main(int argc, char *argv[])
{
    // The lab's daemons and everything the program starts end with it.
    velmarinth::test::enterPrivateProcessSpace();
    const bool isolated = NetworkLab::enterPrivateNetwork();
    if (qEnvironmentVariableIsEmpty("VELMARINTH_SOURCE_DIR"))
        qputenv("VELMARINTH_SOURCE_DIR", VELMARINTH_DEFAULT_SOURCE_DIR);
    QCoreApplication app(argc, argv);

    QStringList args = app.arguments().mid(1);
    QList<QPair<QString, QString>> lans;
    bool avahi = false;
    while (!args.isEmpty()) {
        if (args.first() == QLatin1String("--")) {
            args.removeFirst();
            break;
        }
        if (args.first() == QLatin1String("--avahi")) {
            avahi = true;
            args.removeFirst();
        } else if (args.first() == QLatin1String("--lan") && args.size() > 1) {
            const QString spec = args.at(1);
            lans.append({spec.section(QLatin1Char('='), 0, 0), spec.section(QLatin1Char('='), 1)});
            args.remove(0, 2);
        } else {
            break;
        }
    }
    if (args.isEmpty()) {
        std::fputs("usage: velmarinth_netns_run [--lan NAME=CIDR]... [--avahi] [--] PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    if (!isolated) {
        std::fprintf(stderr, "velmarinth_netns_run: %s\n", qPrintable(NetworkLab::skipReason()));
        return 77;
    }
    if (lans.isEmpty())
        lans.append({QStringLiteral("eth0"), QStringLiteral("198.18.0.2/24")});

    NetworkLab lab;
    QString error;
    bool ok = lab.setUp(&error);
    for (qsizetype i = 0; ok && i < lans.size(); ++i)
        ok = lab.addLan(lans[i].first, lans[i].second, i == 0, &error);
    if (ok && avahi)
        ok = lab.startAvahi(&error);
    if (!ok) {
        std::fprintf(stderr, "velmarinth_netns_run: %s\n", qPrintable(error));
        return 1;
    }

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.setInputChannelMode(QProcess::ForwardedInputChannel);
    child.start(args.first(), args.mid(1));
    if (!child.waitForStarted(10000)) {
        std::fprintf(stderr, "velmarinth_netns_run: cannot start %s\n", qPrintable(args.first()));
        return 1;
    }
    child.waitForFinished(-1);
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : 1;
}
