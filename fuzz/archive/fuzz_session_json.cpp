// A take's session.json from any bytes, through every reader of it: the
// file rules (what counts as a JSON object, what may be replaced), the
// library's reading of one session, the recap's snapshots, the animated
// recap's pictures and the marking of a session as a project.
//
// Invariants: the fast object check agrees with the document parser (a
// file it wrongly takes for an object would be replaced and lost); the
// library reads the same whether or not it knows the folder's real path;
// numbers come out finite and counts within what the text can hold; every
// picture path lies inside the sessions root (links out, FIFOs and folders
// are never taken); marking never loses a key and never touches a file
// that holds no JSON object.
//
// First byte: bit 0 also marks the session as a project.

#include "fuzz/archive/SessionFolderFixture.h"
#include "fuzz/support/FuzzSupport.h"
#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionRecap.h"
#include "recording/edit/JsonScanner.h"
#include "recording/edit/ProjectFromRecording.h"
#include "recording/edit/SessionFile.h"
#include "recording/export/AnimatedRecap.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

fuzz::SessionFolderFixture *g_folder = nullptr;

bool blank(const QByteArray &bytes)
{
    for (char c : bytes) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return true;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

bool sameInfo(const SessionInfo &a, const SessionInfo &b)
{
    return a.id == b.id && a.startTime == b.startTime
           && (a.duration == b.duration || (std::isnan(a.duration) && std::isnan(b.duration)))
           && a.canvas == b.canvas && a.screenshotCount == b.screenshotCount && a.mp4Path == b.mp4Path
           && a.thumbnailPath == b.thumbnailPath && a.sessionJson == b.sessionJson && a.kind == b.kind
           && a.device == b.device && a.keyframeCount == b.keyframeCount && a.dir == b.dir;
}

void checkLibraryRead(const QJsonObject &object, qsizetype inputSize)
{
    const QString dir = g_folder->session();
    const SessionInfo known = readSessionJson(object, dir, g_folder->root(), dir);
    const SessionInfo unknown = readSessionJson(object, dir, g_folder->root());
    FUZZ_CHECK(sameInfo(known, unknown));
    FUZZ_CHECK(std::isfinite(known.duration));
    FUZZ_CHECK(known.kind == 0 && known.dir == dir);
    FUZZ_CHECK(known.id == object.value(QLatin1String("session_id")).toString());
    FUZZ_CHECK(!known.device.isEmpty());
    if (!object.value(QLatin1String("keyframe_count")).isDouble())
        FUZZ_CHECK(known.keyframeCount >= 0 && known.keyframeCount <= inputSize);
    FUZZ_CHECK(known.sessionJson.isEmpty() == !object.contains(QLatin1String("recordings")));
    g_folder->checkPicture(known.thumbnailPath, true);
}

void checkSnapshots(qsizetype inputSize)
{
    SessionRecap recap;
    const QList<RecapItem> items = recap.snapshotsFromSessionJson(g_folder->session());
    FUZZ_CHECK(items.size() <= SessionRecap::kMaxRestoredItems);
    FUZZ_CHECK(items.size() <= inputSize);
    for (const RecapItem &item : items) {
        g_folder->checkPicture(item.path, false);
        FUZZ_CHECK(item.type == QLatin1String("pin") || item.type == QLatin1String("annotation"));
        FUZZ_CHECK(std::isfinite(item.sec));
        FUZZ_CHECK(!item.image.isNull()); // the fixture's pictures all decode
    }
}

void checkAnimatedRecap()
{
    QString why;
    const QStringList pictures = collectAnimatedRecapPictures(g_folder->session(), {}, {}, &why);
    FUZZ_CHECK(pictures.size() <= kAnimatedRecapMaxPictures);
    FUZZ_CHECK(pictures.isEmpty() != why.isEmpty());
    for (const QString &picture : pictures) {
        const QFileInfo info(picture);
        FUZZ_CHECK(info.isFile());
        FUZZ_CHECK(info.canonicalFilePath().startsWith(g_folder->session() + QLatin1Char('/')));
    }
}

void checkMarking(const QString &path, const QByteArray &before, const JsonObjectFile &read)
{
    QString why;
    const bool marked = markSessionAsProject(g_folder->session(), &why);
    const QByteArray after = fileBytes(path);
    if (read.state != JsonObjectFile::State::Object) {
        // Whatever the file holds stays for the user to look at.
        FUZZ_CHECK(!marked && !why.isEmpty());
        FUZZ_CHECK(after == before);
        return;
    }
    FUZZ_CHECK(marked);
    const QJsonDocument doc = QJsonDocument::fromJson(after);
    FUZZ_CHECK(doc.isObject());
    QJsonObject expected = read.object;
    expected.insert(QStringLiteral("format"), QStringLiteral("project"));
    expected.insert(QStringLiteral("project_path"), QStringLiteral("project.json"));
    // What UTF-8 can carry of it: a lone surrogate escape ("\udc00") read
    // from the file has no UTF-8 form and comes back as U+FFFD.
    expected = QJsonDocument::fromJson(QJsonDocument(expected).toJson()).object();
    FUZZ_CHECK(doc.object() == expected);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setUpProcess();
    g_folder = new fuzz::SessionFolderFixture;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    const uint8_t mode = in.u8();
    const QByteArray text = in.rest();
    g_folder->put(QStringLiteral("session.json"), text);
    const QString path = g_folder->session() + QStringLiteral("/session.json");

    // The file rules against the document parser.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    const bool isObject = error.error == QJsonParseError::NoError && doc.isObject();
    {
        const fuzz::GuardedBytes guarded(text.constData(), size_t(text.size()));
        FUZZ_CHECK(jsonTextIsObject(reinterpret_cast<const char *>(guarded.data()), qsizetype(guarded.size()))
                   == isObject);
    }
    const JsonObjectFile read = readJsonObjectFile(path);
    FUZZ_CHECK((read.state == JsonObjectFile::State::Object) == isObject);
    if (isObject)
        FUZZ_CHECK(read.object == doc.object());
    else
        FUZZ_CHECK(read.state == JsonObjectFile::State::Malformed && !read.errorText.isEmpty());
    QString whyNot;
    FUZZ_CHECK(canReplaceJsonFile(path, &whyNot) == (isObject || blank(text)));

    if (isObject)
        checkLibraryRead(read.object, text.size());
    checkSnapshots(text.size());
    checkAnimatedRecap();
    if (mode & 1)
        checkMarking(path, text, read);
    return 0;
}
