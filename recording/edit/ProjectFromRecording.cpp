/*
 * Turns the results of a finished take into the JSON the editor works on. buildProjectJson derives
 * a whole project object from the seed and returns it without writing anything.
 * markSessionAsProject is the one function here that writes to disk: it reads session.json,
 * compares two keys and rewrites the file when they differ. applyCameraTracksToProjectJson changes
 * an object the caller holds, and storing it is left to the caller. Both functions that deal with
 * camera files pass them through normalizedCameraSegments by way of a temporary CameraLayer, so
 * new and later files are brought into shape by the same code.
 */
#include "recording/edit/ProjectFromRecording.h"

#include "recording/edit/ClickPoint.h"
#include "recording/edit/ProjectFile.h"
#include "recording/edit/ProjectJson_p.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"
#include "recording/edit/SmartComposite.h"

#include <QJsonArray>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcProjectFromRecording, "velmarinth.recording.newproject")

namespace velmarinth::recording {
namespace {

// A refused file name and an unreadable click log both give an empty array, not an error, so a
// take without usable clicks still gets a project, just one with no zoom segments.
QJsonArray autoZoomSegments(const QString &sessionDir, const QString &events)
{
    QJsonArray out;
    const QString path = sessionFilePath(sessionDir, events);
    std::vector<ClickPoint> clicks;
    if (path.isEmpty() || !readClicksJson(path, clicks))
        return out;
    for (const ZoomSegment &s : buildAutoZoomSegments(std::move(clicks), AutoZoomParams()))
        out.append(zoomSegmentToJson(s));
    return out;
}

} // namespace

QJsonObject buildProjectJson(const QString &sessionDir, const SmartProjectSeed &seed)
{
    // A single camera track takes precedence; the first segment's path is used when there is no
    // such track, and with neither the value stays JSON null. The name comes from the seed as
    // given, not from the normalised list made further down.
    QJsonValue sourceCamera(QJsonValue::Null);
    if (!seed.camera.isEmpty())
        sourceCamera = seed.camera;
    else if (!seed.cameraSegments.isEmpty())
        sourceCamera = stringOrNull(seed.cameraSegments.first().path);

    const QJsonObject sources{
        {QLatin1String("screen"), seed.screen},
        {QLatin1String("camera"), sourceCamera},
        {QLatin1String("audioMic"), stringOrNull(seed.audioMic)},
        {QLatin1String("audioSystem"), stringOrNull(seed.audioSystem)},
        {QLatin1String("events"), seed.events},
        {QLatin1String("keys"), QJsonValue(QJsonValue::Null)},
        {QLatin1String("cursorsMap"), QJsonValue(QJsonValue::Null)},
    };
    const QJsonObject geometry{
        {QLatin1String("videoW"), seed.videoW},
        {QLatin1String("videoH"), seed.videoH},
        {QLatin1String("pxPerPt"), seed.pxPerPt},
    };
    // A new take is framed on a background from the start.
    const QJsonObject background{
        {QLatin1String("enabled"), true},
        {QLatin1String("padding"), 0.05},
        {QLatin1String("round"), 0.04},
        {QLatin1String("shadowOpacity"), 0.8},
        {QLatin1String("image"), QJsonValue(QJsonValue::Null)},
        {QLatin1String("color"), QStringLiteral("#0B0B0F")},
        {QLatin1String("style"), QStringLiteral("solid")},
        {QLatin1String("color2"), QStringLiteral("#1C2230")},
    };
    // The segments are worked out once, here, and stored as plain values, so a later change to the
    // events file does not reach a project that already exists.
    const QJsonObject zoom{
        {QLatin1String("auto"), true},
        {QLatin1String("style"), QStringLiteral("smooth")},
        {QLatin1String("segments"), autoZoomSegments(sessionDir, seed.events)},
    };
    const QJsonObject cursor{
        {QLatin1String("enabled"), true},
        {QLatin1String("size"), 1.4},
        {QLatin1String("smoothing"), QJsonObject{{QLatin1String("stiffness"), 200}, {QLatin1String("damping"), 28}}},
        {QLatin1String("hideWhenIdle"), true},
        {QLatin1String("clickFx"), QStringLiteral("ring")},
        {QLatin1String("styleId"), QStringLiteral("glow")},
        {QLatin1String("color"), QStringLiteral("#FFFFFF")},
    };

    // normalizedCameraSegments takes a whole layer, so the seed's three camera values are put into
    // a temporary one. The resulting list then decides both the "enabled" flag and what
    // writeCameraSegments gets, which keeps the two in agreement.
    CameraLayer scratch;
    scratch.track = seed.camera;
    scratch.offsetMs = seed.cameraOffsetMs;
    scratch.segments = seed.cameraSegments;
    const QList<CameraSegmentFile> files = normalizedCameraSegments(scratch);
    QJsonObject camera{
        {QLatin1String("enabled"), !files.isEmpty()},
        {QLatin1String("track"), QJsonValue(QJsonValue::Null)},
        {QLatin1String("layout"), QStringLiteral("br")},
        {QLatin1String("size"), seed.cameraSize},
        {QLatin1String("round"), 0.5},
        {QLatin1String("scaleWhenZoom"), false},
        {QLatin1String("mirror"), false},
        {QLatin1String("border"), true},
    };
    writeCameraSegments(camera, files);

    const QJsonObject audio{
        {QLatin1String("system"), QJsonObject{{QLatin1String("muted"), false}, {QLatin1String("gain"), 1.0}}},
        {QLatin1String("mic"),
         QJsonObject{{QLatin1String("muted"), false}, {QLatin1String("gain"), 1.0}, {QLatin1String("denoise"), true}}},
    };

    return QJsonObject{
        {QLatin1String("version"), 1},
        {QLatin1String("format"), QStringLiteral("project")},
        {QLatin1String("createdBy"), seed.createdBy},
        {QLatin1String("smartCapture"), seed.smartCapture},
        {QLatin1String("geometry"), geometry},
        {QLatin1String("duration"), seed.duration},
        {QLatin1String("sources"), sources},
        {QLatin1String("background"), background},
        {QLatin1String("zoom"), zoom},
        {QLatin1String("cursor"), cursor},
        {QLatin1String("camera"), camera},
        {QLatin1String("audio"), audio},
        {QLatin1String("annotations"), QJsonArray()},
        {QLatin1String("blurs"), QJsonArray()},
        {QLatin1String("captions"), QJsonArray()},
    };
}

bool markSessionAsProject(const QString &sessionDir, QString *errorText)
{
    // Logs the reason even when the caller passed no errorText, and returns false so that each
    // failing branch can return its result directly.
    auto fail = [errorText](const QString &why) {
        qCWarning(lcProjectFromRecording).noquote() << why;
        if (errorText)
            *errorText = why;
        return false;
    };
    const QString path = sessionJsonPath(sessionDir);
    if (path.isEmpty())
        return fail(QStringLiteral("cannot mark %1 as a project: the folder is missing or session.json lies outside it")
                        .arg(sessionDir));
    const JsonObjectFile file = readJsonObjectFile(path);
    QJsonObject session;
    switch (file.state) {
    case JsonObjectFile::State::Object:
        session = file.object;
        break;
    // The object stays empty here, so the two keys inserted below become the whole content of the
    // new file.
    case JsonObjectFile::State::Missing:
        break;
    // Stops before the inserts below: the object is still empty here, and carrying on would mean
    // offering a file with two keys as the replacement for content that could not be read.
    case JsonObjectFile::State::Unreadable:
    case JsonObjectFile::State::Malformed:
        return fail(QStringLiteral("%1 was left as it is and the session not marked as a project: %2")
                        .arg(path, file.errorText));
    }
    const QString format = QStringLiteral("project");
    const QString projectPath = SessionLayout::projectJson();
    // A session that is already marked returns without a write, so repeated calls leave the file
    // and its modification time alone.
    if (file.state == JsonObjectFile::State::Object && session.value(QLatin1String("format")) == format
        && session.value(QLatin1String("project_path")) == projectPath)
        return true;
    session.insert(QLatin1String("format"), format);
    session.insert(QLatin1String("project_path"), projectPath);
    QString why;
    if (!writeJsonObjectFile(path, session, &why))
        return fail(why);
    return true;
}

void applyCameraTracksToProjectJson(QJsonObject &root, const CameraSegmentFile &file, double size)
{
    // toObject() returns a copy, and an empty object when the key is missing or holds another
    // type. Changes therefore count only once the copy is inserted into root again at the end.
    QJsonObject camera = root.value(QLatin1String("camera")).toObject();
    QList<CameraSegmentFile> files = readCameraSegments(camera);
    // Must be taken before the merge, because the list holds at least one file afterwards. A
    // camera that already had files keeps its stored "enabled" value, so a second file does not
    // switch on a camera that was switched off.
    const bool hadNone = files.isEmpty();
    auto same = std::find_if(files.begin(), files.end(),
                             [&file](const CameraSegmentFile &f) { return f.path == file.path; });
    if (same != files.end())
        *same = file;
    else
        files.append(file);
    CameraLayer scratch;
    scratch.segments = files;
    const QList<CameraSegmentFile> normalized = normalizedCameraSegments(scratch);
    if (hadNone)
        camera.insert(QLatin1String("enabled"), !normalized.isEmpty());
    // A size of zero or less, or a NaN, fails this test and leaves the stored size as it is.
    if (size > 0.0)
        camera.insert(QLatin1String("size"), size);
    writeCameraSegments(camera, normalized);
    root.insert(QLatin1String("camera"), camera);

    QJsonObject sources = root.value(QLatin1String("sources")).toObject();
    // Taken from the normalised list and not from the file just merged, so the name here agrees
    // with the first entry handed to writeCameraSegments.
    sources.insert(QLatin1String("camera"),
                   normalized.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(normalized.first().path));
    root.insert(QLatin1String("sources"), sources);
}

} // namespace velmarinth::recording
