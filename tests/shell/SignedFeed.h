#pragma once
// Appcasts as the release server writes them, signed by
// tests/shell/sign_feed.py (Python's `cryptography`, a real outside signer).
// Shared by the updater's own tests and the controller's update notices.

#include "tests/support/TestEnv.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>

namespace velmarinth::test {

// A feed with one item per (version, sparkle:os) pair; an empty os leaves
// the attribute out. Each item's page is https://velmarinth.app/notes/<version>.
inline QByteArray appcastWith(const QList<QPair<QString, QString>> &versionsAndOs)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                     "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
                     "<channel><title>Velmarinth</title>\n";
    for (const auto &[version, os] : versionsAndOs) {
        xml += "<item><title>Velmarinth " + version.toUtf8() + "</title>"
               "<sparkle:releaseNotesLink>https://velmarinth.app/notes/" + version.toUtf8() + "</sparkle:releaseNotesLink>"
               "<enclosure url=\"https://velmarinth.app/dl/" + version.toUtf8() + "\" sparkle:version=\"" + version.toUtf8()
               + "\"" + (os.isEmpty() ? QByteArray() : " sparkle:os=\"" + os.toUtf8() + "\"") + " length=\"1\" type=\"application/octet-stream\"/>"
               "</item>\n";
    }
    return xml + "</channel></rss>\n";
}

// Ed25519 key pairs and signatures from sign_feed.py.
class FeedSigner {
public:
    // A fresh key pair: "<private b64>", "<public b64>"; empty on failure.
    QPair<QString, QString> keygen() const
    {
        QByteArray out;
        if (runPython({script(), QStringLiteral("keygen")}, &out) != 0)
            return {};
        const QList<QByteArray> keys = out.trimmed().split(' ');
        if (keys.size() != 2)
            return {};
        return {QString::fromLatin1(keys[0]), QString::fromLatin1(keys[1])};
    }

    // The feed with its trailing signature block; empty on failure.
    QByteArray sign(const QByteArray &feed, const QString &priv)
    {
        const QString in = m_dir.filePath(QStringLiteral("in%1.xml").arg(m_count));
        const QString out = m_dir.filePath(QStringLiteral("out%1.xml").arg(m_count++));
        QFile f(in);
        if (!f.open(QIODevice::WriteOnly) || f.write(feed) != feed.size())
            return {};
        f.close();
        if (runPython({script(), QStringLiteral("sign"), priv, in, out}) != 0)
            return {};
        QFile o(out);
        return o.open(QIODevice::ReadOnly) ? o.readAll() : QByteArray();
    }

private:
    static QString script() { return TestEnv::sourceDir() + QStringLiteral("/tests/shell/sign_feed.py"); }
    QTemporaryDir m_dir;
    int m_count = 0;
};

} // namespace velmarinth::test
