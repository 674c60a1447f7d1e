// project.json from any bytes, through loading, the element readers and
// saving. The invariants: a project's saved text is byte for byte what the
// document writer gives for its object (the fast writer promises that);
// what is saved reads back to the same project (saving it again gives the
// same bytes); loading a file that holds no non-empty object leaves the
// project as it was, and saving over a file that holds no JSON object
// refuses and keeps the file; the camera files read from any "camera"
// object are ordered, named and cut at the next start, and stay so through
// writing and reading again.

#include "fuzz/support/FuzzSupport.h"
#include "recording/edit/ProjectFile.h"
#include "recording/edit/SessionFile.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

QString g_folder;

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

void checkCamera(const QJsonObject &camera)
{
    const QList<CameraSegmentFile> files = readCameraSegments(camera);
    for (qsizetype i = 0; i < files.size(); ++i) {
        FUZZ_CHECK(!files.at(i).path.isEmpty());
        if (i > 0)
            FUZZ_CHECK(files.at(i - 1).offsetMs <= files.at(i).offsetMs);
        if (i + 1 < files.size() && files.at(i).endMs > 0)
            FUZZ_CHECK(files.at(i).endMs <= files.at(i + 1).offsetMs);
    }
    QJsonObject written = camera;
    writeCameraSegments(written, files);
    const QList<CameraSegmentFile> again = readCameraSegments(written);
    FUZZ_CHECK(again.size() == files.size());
    for (qsizetype i = 0; i < files.size(); ++i) {
        FUZZ_CHECK(again.at(i).path == files.at(i).path);
        FUZZ_CHECK(again.at(i).offsetMs == files.at(i).offsetMs);
        FUZZ_CHECK(again.at(i).endMs == files.at(i).endMs);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setUpProcess();
    g_folder = QDir::tempPath() + QStringLiteral("/velmarinth-fuzz-project-%1").arg(::getpid());
    QDir().mkpath(g_folder);
    std::atexit([] { QDir(g_folder).removeRecursively(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString path = g_folder + QStringLiteral("/project.json");
    QFile::remove(path);
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    const bool isObject = error.error == QJsonParseError::NoError && doc.isObject();

    // Loading: a project only from a non-empty object; otherwise untouched.
    SmartProject loaded;
    loaded.createdBy = QStringLiteral("untouched");
    const QByteArray untouched = projectJsonText(loaded);
    QString why;
    const bool ok = loadProject(g_folder, loaded, &why);
    FUZZ_CHECK(ok == (isObject && !doc.object().isEmpty()));
    FUZZ_CHECK(ok || !why.isEmpty());
    if (!ok) {
        FUZZ_CHECK(projectJsonText(loaded) == untouched);
        // A file without a JSON object is kept, and saving says so.
        const SmartProject fresh;
        const bool saved = saveProject(g_folder, fresh, &why);
        const bool blank = text.trimmed().isEmpty() && !text.contains('\v') && !text.contains('\f');
        if (!isObject && !blank) {
            FUZZ_CHECK(!saved && !why.isEmpty());
            FUZZ_CHECK(fileBytes(path) == text);
        } else {
            FUZZ_CHECK(saved);
        }
        return 0;
    }
    const QJsonObject root = doc.object();
    checkCamera(root.value(QLatin1String("camera")).toObject());

    const QByteArray saved = projectJsonText(loaded);
    FUZZ_CHECK(saved == QJsonDocument(projectToJson(loaded)).toJson());
    const SmartProject reread = projectFromJson(QJsonDocument::fromJson(saved).object());
    FUZZ_CHECK(projectJsonText(reread) == saved);

    FUZZ_CHECK(saveProject(g_folder, loaded, &why));
    FUZZ_CHECK(fileBytes(path) == saved);
    SmartProject back;
    FUZZ_CHECK(loadProject(g_folder, back, &why));
    FUZZ_CHECK(projectJsonText(back) == saved);
    return 0;
}
