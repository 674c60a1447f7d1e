/*
 * Lays out two sibling directories under one temporary directory: the sessions root, and an
 * outside directory that only the links lead to. build() has to run first, because it sets the
 * paths that root(), outside() and path() return and the bytes behind keyframe(). Its steps share
 * one ok flag, so the first failure skips every later write and makes build() return false. The
 * temporary directory goes with the fixture, so a path string taken from it can outlive the files
 * it names.
 */
#pragma once
// A sessions root for the local HTTP interface's tests and fuzz target:
// sessions with and without session.json, a damaged one, folders the
// listing leaves out, and links that lead out of the root.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QTemporaryDir>

namespace velmarinth::test {

class LocalApiFixture {
public:
    static constexpr const char *kFull = "20260101_100000";
    static constexpr const char *kNoMeta = "20260102_090000";
    static constexpr const char *kBroken = "20260103_080000";
    static constexpr const char *kLinksOut = "20260104_070000";
    static constexpr const char *kOther = "other_session";
    static constexpr const char *kLinkedFolder = "2linked";
    // The uneven spacing and the extra key matter: a server that parsed and rewrote this text
    // would not return the same bytes.
    static constexpr const char *kSessionJson =
        "{\"start_time\": \"2026-01-01T10:00:00\", \"duration\": 12.5, \"keyframe_count\": 3, \"extra\": [1, 2]}";

    bool build()
    {
        if (!m_dir.isValid())
            return false;
        m_root = m_dir.path() + QStringLiteral("/sessions");
        m_outside = m_dir.path() + QStringLiteral("/outside");
        bool ok = QDir().mkpath(m_root) && QDir().mkpath(m_outside);
        ok = ok && write(m_outside + QStringLiteral("/secret.png"), "SECRET-PNG")
             && write(m_outside + QStringLiteral("/secret.json"), "{\"secret\": true}")
             && write(m_outside + QStringLiteral("/session.json"), "{\"secret\": true}");

        ok = ok && mkdir(kFull) && write(path(kFull, "session.json"), kSessionJson);
        ok = ok && mkdir(QStringLiteral("%1/keyframes").arg(kFull));
        // 49152 random bytes, not a decodable image; kept in m_keyframe so a caller can compare
        // what it receives.
        m_keyframe = randomBytes(48 * 1024);
        ok = ok && write(path(kFull, "keyframes/3.png"), m_keyframe)
             && write(path(kFull, "keyframes/kf_b.png"), randomBytes(512));
        ok = ok && write(path(kFull, "keyframes/.hidden.png"), "hidden");
        ok = ok && mkdir(kNoMeta);
        ok = ok && mkdir(kBroken) && write(path(kBroken, "session.json"), "{not json");
        ok = ok && mkdir(kOther) && write(path(kOther, "session.json"), "{\"duration\": 1}");
        ok = ok && mkdir(QStringLiteral(".2hidden"));
        ok = ok && mkdir(kLinksOut) && mkdir(QStringLiteral("%1/keyframes").arg(kLinksOut));
        // The first argument is the link's target, the second the link itself; its parent folder
        // must already exist.
        ok = ok && QFile::link(m_outside + QStringLiteral("/secret.json"), path(kLinksOut, "session.json"));
        ok = ok && QFile::link(m_outside + QStringLiteral("/secret.png"), path(kLinksOut, "keyframes/out.png"));
        ok = ok && QFile::link(m_outside, m_root + QLatin1Char('/') + QLatin1String(kLinkedFolder));
        return ok;
    }

    QString root() const { return m_root; }
    QString outside() const { return m_outside; }
    QByteArray keyframe() const { return m_keyframe; }
    QString path(const char *session, const char *file) const
    {
        return m_root + QLatin1Char('/') + QLatin1String(session) + QLatin1Char('/') + QLatin1String(file);
    }

private:
    bool mkdir(const QString &name) { return QDir().mkpath(m_root + QLatin1Char('/') + name); }
    bool mkdir(const char *name) { return mkdir(QString::fromLatin1(name)); }
    static bool write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        // write() returns the count of bytes taken, or -1, so a short write also counts as
        // failure.
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }
    static QByteArray randomBytes(int n)
    {
        QByteArray bytes(n, Qt::Uninitialized);
        // bounded(256) excludes its upper end, giving 0 to 255, so zero bytes and line breaks can
        // occur.
        for (char &c : bytes)
            c = char(QRandomGenerator::global()->bounded(256));
        return bytes;
    }

    QTemporaryDir m_dir;
    QString m_root;
    QString m_outside;
    QByteArray m_keyframe;
};

} // namespace velmarinth::test
