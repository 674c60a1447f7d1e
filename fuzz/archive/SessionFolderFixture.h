#pragma once
// A sessions root (the one the settings name, under the fuzz process's
// private home) holding one session folder whose files are the traps a
// folder from someone else may hold: real pictures at the top and below, a
// link to a picture outside the root, a link to a folder outside it, a
// dangling link, a FIFO and a folder named like a picture. Outside the root
// lie a picture and a session.json the root's links lead to.
//
// The checks a reader's result must pass: a picture path it hands out names
// a regular file whose real path lies inside the root (or a file not there
// at all, where the reader allows that), never anything outside.

#include "fuzz/support/FuzzSupport.h"
#include "recording/archive/ArchivePaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <sys/stat.h>
#include <sys/types.h>

namespace velmarinth::fuzz {

class SessionFolderFixture {
public:
    SessionFolderFixture()
    {
        const QString configured = recording::archive::sessionsRoot();
        QDir().mkpath(configured);
        m_root = QFileInfo(configured).canonicalFilePath();
        m_outside = QFileInfo(m_root).absolutePath() + QStringLiteral("/outside");
        QDir().mkpath(m_outside);
        m_outside = QFileInfo(m_outside).canonicalFilePath();
        m_session = m_root + QStringLiteral("/s1");
        QDir().mkpath(m_session + QStringLiteral("/sub"));
        QDir().mkpath(m_session + QStringLiteral("/dir.png"));
        picture(m_session + QStringLiteral("/a.png"), Qt::red);
        picture(m_session + QStringLiteral("/b.png"), Qt::green);
        picture(m_session + QStringLiteral("/sub/c.png"), Qt::blue);
        picture(m_outside + QStringLiteral("/secret.png"), Qt::magenta);
        QFile secretJson(m_outside + QStringLiteral("/session.json"));
        if (secretJson.open(QIODevice::WriteOnly))
            secretJson.write(R"({"session_id": "outside", "thumbnail_path": "secret.png", "secret": true})");
        QFile::link(m_outside + QStringLiteral("/secret.png"), m_session + QStringLiteral("/out.png"));
        QFile::link(m_outside, m_session + QStringLiteral("/outdir"));
        QFile::link(m_session + QStringLiteral("/missing.png"), m_session + QStringLiteral("/dangling.png"));
        ::mkfifo(QFile::encodeName(m_session + QStringLiteral("/pipe.png")).constData(), 0600);
    }

    const QString &root() const { return m_root; }
    const QString &session() const { return m_session; }
    const QString &outside() const { return m_outside; }

    // Replaces one file of the session folder (a link there is replaced by
    // the file, never written through).
    void put(const QString &name, const QByteArray &bytes) const
    {
        const QString path = m_session + QLatin1Char('/') + name;
        QFile::remove(path);
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly));
        FUZZ_CHECK(file.write(bytes) == bytes.size());
    }

    void remove(const QString &name) const { QFile::remove(m_session + QLatin1Char('/') + name); }

    // A path a reader handed out as a picture: inside the root, and a
    // regular file when it exists (a missing one only where `mayBeMissing`).
    void checkPicture(const QString &path, bool mayBeMissing) const
    {
        if (path.isEmpty())
            return;
        FUZZ_CHECK(QDir::isAbsolutePath(path));
        const QFileInfo info(path);
        if (!info.exists()) {
            FUZZ_CHECK(mayBeMissing);
            FUZZ_CHECK(!info.isSymLink());
            QString folder = info.absolutePath();
            while (!QFileInfo::exists(folder) && folder != QLatin1String("/"))
                folder = QFileInfo(folder).absolutePath();
            FUZZ_CHECK(inside(QFileInfo(folder).canonicalFilePath()));
            return;
        }
        FUZZ_CHECK(info.isFile());
        FUZZ_CHECK(inside(info.canonicalFilePath()));
        FUZZ_CHECK(!info.canonicalFilePath().startsWith(m_outside + QLatin1Char('/')));
    }

    bool inside(const QString &canonical) const
    {
        return canonical == m_root || canonical.startsWith(m_root + QLatin1Char('/'));
    }

private:
    static void picture(const QString &path, Qt::GlobalColor color)
    {
        QImage image(4, 3, QImage::Format_RGB32);
        image.fill(color);
        FUZZ_CHECK(image.save(path, "PNG"));
    }

    QString m_root;
    QString m_outside;
    QString m_session;
};

} // namespace velmarinth::fuzz
