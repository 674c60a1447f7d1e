// A recap folder's manifest (recap.json) and the session.json beside it,
// from any bytes, through the recap's restore, its save and a second
// restore, and the painting of each restored item's marks.
//
// Invariants: restoring reads only (both files keep their bytes); at most
// the item bound comes back, and no more items than the texts can hold;
// every item's picture is inside the sessions root (a missing one allowed:
// the manifest may name a picture not written yet) and only such pictures
// are decoded; what a restore gives survives save and a second restore
// (file, type, number, texts, time in the recording, marks), and the second
// save writes the same manifest as the first; marks paint onto the picture
// whatever values they hold.
//
// Input: a flags byte (bit 0: no session.json), a record with recap.json,
// then session.json.

#include "fuzz/archive/SessionFolderFixture.h"
#include "fuzz/support/FuzzSupport.h"
#include "recording/archive/SessionRecap.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

fuzz::SessionFolderFixture *g_folder = nullptr;

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool sameMarks(const QList<AnnotationMark> &a, const QList<AnnotationMark> &b)
{
    return QJsonDocument(marksToJson(a)).toJson() == QJsonDocument(marksToJson(b)).toJson();
}

bool sameSec(double a, double b)
{
    return (a < 0 && b < 0) || a == b;
}

// What UTF-8 can carry of a text: a lone surrogate escape ("\udc00") read
// from a file has no UTF-8 form and comes back as U+FFFD.
QString storable(const QString &text)
{
    const QByteArray written = QJsonDocument(QJsonArray {text}).toJson(QJsonDocument::Compact);
    return QJsonDocument::fromJson(written).array().at(0).toString();
}

void checkSurvives(const RecapItem &a, const RecapItem &b)
{
    FUZZ_CHECK(storable(a.path) == b.path);
    FUZZ_CHECK(storable(a.type) == b.type);
    FUZZ_CHECK(a.pinNumber == b.pinNumber);
    FUZZ_CHECK(storable(a.title) == b.title);
    FUZZ_CHECK(storable(a.userNote) == b.userNote);
    FUZZ_CHECK(storable(a.label) == b.label);
    FUZZ_CHECK(storable(a.origin) == b.origin);
    FUZZ_CHECK(sameSec(a.sec, b.sec));
    FUZZ_CHECK(sameMarks(a.marks, b.marks));
    FUZZ_CHECK(a.image.isNull() == b.image.isNull());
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
    const uint8_t flags = in.u8();
    const QByteArray manifest = in.record();
    const QByteArray session = in.rest();
    g_folder->put(QStringLiteral("recap.json"), manifest);
    if (flags & 1)
        g_folder->remove(QStringLiteral("session.json"));
    else
        g_folder->put(QStringLiteral("session.json"), session);
    const QString folder = g_folder->session();
    const QString manifestPath = folder + QStringLiteral("/recap.json");
    const QString sessionPath = folder + QStringLiteral("/session.json");
    const QByteArray sessionBefore = fileBytes(sessionPath);

    QList<RecapItem> first;
    QByteArray firstSave;
    {
        SessionRecap recap;
        const int count = recap.load(folder);
        FUZZ_CHECK(count >= 0 && count <= SessionRecap::kMaxRestoredItems);
        FUZZ_CHECK(count <= manifest.size());
        FUZZ_CHECK(fileBytes(manifestPath) == manifest);
        FUZZ_CHECK(fileBytes(sessionPath) == sessionBefore);
        first = recap.items();
        FUZZ_CHECK(first.size() <= SessionRecap::kMaxRestoredItems);
        FUZZ_CHECK(first.size() <= manifest.size() + session.size());
        for (const RecapItem &item : std::as_const(first)) {
            g_folder->checkPicture(item.path, true);
            FUZZ_CHECK(std::isfinite(item.sec));
            FUZZ_CHECK(item.image.isNull() || QFileInfo(item.path).isFile());
            const QImage painted = SessionRecap::imageWithMarks(item);
            FUZZ_CHECK(painted.isNull() == item.image.isNull());
            if (!painted.isNull())
                FUZZ_CHECK(painted.size() == item.image.size());
        }
        if (count == 0)
            return 0; // nothing restored from the manifest: nothing to save
        recap.save();
        firstSave = fileBytes(manifestPath);
        FUZZ_CHECK(QJsonDocument::fromJson(firstSave).isObject());
    }
    SessionRecap again;
    again.load(folder);
    const QList<RecapItem> second = again.items();
    FUZZ_CHECK(second.size() == first.size());
    for (qsizetype i = 0; i < first.size(); ++i)
        checkSurvives(first.at(i), second.at(i));
    again.save();
    FUZZ_CHECK(fileBytes(manifestPath) == firstSave);
    FUZZ_CHECK(fileBytes(sessionPath) == sessionBefore);
    return 0;
}
