// The sessions library's scan of a sessions root built from any bytes, and
// the deletion of one session. The input is a tiny archive of entries, each
// a kind byte (folder, file, link, FIFO), a record with a relative name
// (any bytes, so names that are not UTF-8 appear) and a record with the
// file's bytes or the link's target (which may lead anywhere: into the
// root, out of it, to itself). Beside the root lies a folder the library
// must never touch, holding a session the root's links may lead to. Then a
// record with the session name to delete.
//
// Invariants: the scan lists at most one entry per folder of the root,
// each one of the root's own folders that does not lead outside it; every
// poster is inside the root; numbers are finite and recap counts bounded;
// scanning never changes a byte or a name (nor blocks on a FIFO: a hang is
// reported as a time-out); a deletion removes exactly the one named entry
// of the root (a link as a link) or nothing, and nothing outside ever.

#include "fuzz/support/FuzzSupport.h"
#include "recording/archive/SessionArchive.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <string>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

QString g_base;    // holds root/ and outside/
QString g_outside; // the folder nothing may touch
int g_run = 0;

// Path (relative, raw bytes) → type, size, content hash or link target.
using Tree = std::map<std::string, std::string>;

void walk(const std::string &base, const std::string &rel, Tree &tree, int depth)
{
    const std::string path = rel.empty() ? base : base + "/" + rel;
    DIR *dir = ::opendir(path.c_str());
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string child = rel.empty() ? name : rel + "/" + name;
        const std::string full = base + "/" + child;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0)
            continue;
        std::string what;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(full.c_str(), target, sizeof target);
            what = "link:" + std::string(target, size_t(n > 0 ? n : 0));
        } else if (S_ISDIR(st.st_mode)) {
            what = "dir";
            if (depth < 8)
                walk(base, child, tree, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            QFile file(QFile::decodeName(full.c_str()));
            QByteArray bytes;
            if (file.open(QIODevice::ReadOnly))
                bytes = file.readAll();
            what = "file:" + std::to_string(st.st_size) + ":"
                   + QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().toStdString();
        } else if (S_ISFIFO(st.st_mode)) {
            what = "fifo";
        } else {
            what = "other";
        }
        what += ":" + std::to_string(st.st_mode & 07777);
        tree[child] = what;
    }
    ::closedir(dir);
}

// Prints how two trees differ before the check that fails on it.
bool sameTree(const Tree &a, const Tree &b)
{
    if (a == b)
        return true;
    for (const auto &[path, what] : a) {
        const auto it = b.find(path);
        if (it == b.end() || it->second != what)
            std::fprintf(stderr, "tree differs: before %s = %s, after %s\n", path.c_str(), what.c_str(),
                         it == b.end() ? "missing" : it->second.c_str());
    }
    for (const auto &[path, what] : b) {
        if (!a.count(path))
            std::fprintf(stderr, "tree differs: new %s = %s\n", path.c_str(), what.c_str());
    }
    return false;
}

Tree snapshot(const QString &folder)
{
    Tree tree;
    walk(QFile::encodeName(folder).toStdString(), std::string(), tree, 0);
    return tree;
}

// A relative name of at most three parts, without empty, "." or ".." parts.
std::string cleanName(const QByteArray &raw)
{
    std::string out;
    int parts = 0;
    for (const QByteArray &part : raw.split('/')) {
        QByteArray p = part;
        p.replace('\0', '_');
        if (p.isEmpty() || p == "." || p == "..")
            continue;
        if (p.size() > 255)
            p.truncate(255);
        if (!out.empty())
            out += '/';
        out += p.toStdString();
        if (++parts == 3)
            break;
    }
    return out;
}

void build(const std::string &root, fuzz::Reader &in, int entries)
{
    for (int i = 0; i < entries && !in.empty(); ++i) {
        const uint8_t kind = in.u8() % 4;
        const std::string name = cleanName(in.record());
        const QByteArray body = in.record();
        if (name.empty())
            continue;
        const std::string path = root + "/" + name;
        // The parent folders of a deeper name, made here and never reached
        // through a link made by an earlier entry (the harness itself must
        // not write outside the root).
        bool real = true;
        for (size_t slash = path.find('/', root.size() + 1); real && slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            const std::string parent = path.substr(0, slash);
            ::mkdir(parent.c_str(), 0755);
            struct stat st {};
            real = ::lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (!real)
            continue;
        switch (kind) {
        case 0:
            ::mkdir(path.c_str(), 0755);
            break;
        case 1: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
            if (fd >= 0) {
                FUZZ_CHECK(::write(fd, body.constData(), size_t(body.size())) == body.size());
                ::close(fd);
            }
            break;
        }
        case 2: {
            QByteArray target = body;
            target.replace('\0', '_');
            ::symlink(target.constData(), path.c_str());
            break;
        }
        case 3:
            ::mkfifo(path.c_str(), 0600);
            break;
        }
    }
}

void checkList(const QList<SessionInfo> &sessions, const QString &root, const QString &canonicalRoot,
               const std::map<std::string, bool> &topFolders)
{
    FUZZ_CHECK(size_t(sessions.size()) <= topFolders.size());
    QSet<QString> dirs;
    for (const SessionInfo &info : sessions) {
        FUZZ_CHECK(info.dir.startsWith(root + QLatin1Char('/')));
        const QString name = info.dir.mid(root.size() + 1);
        FUZZ_CHECK(!name.isEmpty() && !name.contains(QLatin1Char('/')));
        FUZZ_CHECK(!dirs.contains(info.dir));
        dirs.insert(info.dir);
        const QString canonical = QFileInfo(info.dir).canonicalFilePath();
        FUZZ_CHECK(canonical.startsWith(canonicalRoot + QLatin1Char('/')));
        FUZZ_CHECK(!info.id.isEmpty());
        FUZZ_CHECK(std::isfinite(info.duration));
        FUZZ_CHECK(info.kind == 0 || info.kind == 1);
        if (info.kind == 1)
            FUZZ_CHECK(info.keyframeCount >= 0 && info.keyframeCount <= SessionArchive::kMaxRecapItems);
        if (!info.thumbnailPath.isEmpty()) {
            const QFileInfo poster(info.thumbnailPath);
            if (poster.exists()) {
                FUZZ_CHECK(poster.isFile());
                FUZZ_CHECK(poster.canonicalFilePath().startsWith(canonicalRoot + QLatin1Char('/')));
            } else {
                FUZZ_CHECK(!poster.isSymLink());
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setUpProcess();
    g_base = QDir::tempPath() + QStringLiteral("/velmarinth-fuzz-archive-%1").arg(::getpid());
    QDir(g_base).removeRecursively();
    g_outside = g_base + QStringLiteral("/outside");
    QDir().mkpath(g_outside + QStringLiteral("/victim"));
    QFile json(g_outside + QStringLiteral("/victim/session.json"));
    if (json.open(QIODevice::WriteOnly))
        json.write(R"({"session_id": "victim", "thumbnail_path": "poster.png", "duration": 3})");
    QFile poster(g_outside + QStringLiteral("/victim/poster.png"));
    if (poster.open(QIODevice::WriteOnly))
        poster.write("not really a picture");
    QFile recap(g_outside + QStringLiteral("/recap.json"));
    if (recap.open(QIODevice::WriteOnly))
        recap.write(R"({"items": [{"file": "victim/poster.png"}]})");
    std::atexit([] { QDir(g_base).removeRecursively(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const Tree outsideTree = snapshot(g_outside);
    fuzz::Reader in(data, size);
    // A fresh root each time; the old one goes without following its links.
    const QString root = g_base + QStringLiteral("/root%1").arg(++g_run);
    QDir(g_base + QStringLiteral("/root%1").arg(g_run - 1)).removeRecursively();
    FUZZ_CHECK(QDir().mkpath(root));
    const int entries = in.u8() % 48;
    build(QFile::encodeName(root).toStdString(), in, entries);
    const QString deleteName = QString::fromUtf8(in.record());

    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    std::map<std::string, bool> topFolders;
    {
        const Tree tree = snapshot(root);
        for (const auto &[path, what] : tree) {
            if (path.find('/') == std::string::npos)
                topFolders[path] = true;
        }
    }
    const Tree before = snapshot(root);

    SessionArchive archive(root);
    const QList<SessionInfo> sessions = archive.list();
    checkList(sessions, root, canonicalRoot, topFolders);
    FUZZ_CHECK(sameTree(before, snapshot(root)));
    FUZZ_CHECK(sameTree(outsideTree, snapshot(g_outside)));

    // Deleting one name: exactly that entry of the root goes, or nothing.
    const bool deleted = archive.deleteSession(deleteName);
    Tree after = snapshot(root);
    if (!deleted) {
        FUZZ_CHECK(sameTree(before, after));
    } else {
        const std::string gone = QFile::encodeName(deleteName).toStdString();
        FUZZ_CHECK(!deleteName.isEmpty() && !deleteName.contains(QLatin1Char('/')));
        FUZZ_CHECK(before.count(gone) == 1);
        FUZZ_CHECK(after.count(gone) == 0);
        Tree expected = before;
        for (auto it = expected.begin(); it != expected.end();) {
            if (it->first == gone || it->first.rfind(gone + "/", 0) == 0)
                it = expected.erase(it);
            else
                ++it;
        }
        FUZZ_CHECK(sameTree(expected, after));
    }
    FUZZ_CHECK(sameTree(outsideTree, snapshot(g_outside)));
    checkList(archive.list(), root, canonicalRoot, topFolders);
    return 0;
}
