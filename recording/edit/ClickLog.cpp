#include "recording/edit/ClickLog.h"

#include "recording/edit/JsonScanner.h"
#include "recording/edit/SessionFile.h"

namespace velmarinth::recording {
namespace {

using Step = JsonScanner::Step;
using Kind = JsonScanner::Kind;

// A number member, or its fallback when the value has another type.
bool readNumberMember(JsonScanner &s, double &out, double fallback)
{
    if (s.peek() != Kind::Number) {
        out = fallback;
        return s.skipValue();
    }
    return s.readNumber(out);
}

bool readIntMember(JsonScanner &s, int &out)
{
    double value = 0.0;
    if (!readNumberMember(s, value, 0.0))
        return false;
    if (!jsonNumberToInt(value, out))
        out = 0;
    return true;
}

bool readGeometry(JsonScanner &s, ClickLogGeometry &g)
{
    if (!s.enterObject())
        return false;
    Step step = s.objectFirst();
    while (step == Step::Item) {
        bool ok;
        if (s.keyIs("originXpts"))
            ok = readNumberMember(s, g.originXpts, 0.0);
        else if (s.keyIs("originYpts"))
            ok = readNumberMember(s, g.originYpts, 0.0);
        else if (s.keyIs("pxPerPt"))
            ok = readNumberMember(s, g.pxPerPt, 1.0);
        else if (s.keyIs("videoW"))
            ok = readIntMember(s, g.videoW);
        else if (s.keyIs("videoH"))
            ok = readIntMember(s, g.videoH);
        else
            ok = s.skipValue();
        if (!ok)
            return false;
        step = s.objectNext();
    }
    return step == Step::End;
}

bool readEvent(JsonScanner &s, ClickLogEvent &e)
{
    if (!s.enterObject())
        return false;
    Step step = s.objectFirst();
    while (step == Step::Item) {
        bool ok;
        if (s.keyIs("t"))
            ok = readNumberMember(s, e.t, 0.0);
        else if (s.keyIs("x"))
            ok = readNumberMember(s, e.x, 0.0);
        else if (s.keyIs("y"))
            ok = readNumberMember(s, e.y, 0.0);
        else if (s.keyIs("type"))
            ok = readIntMember(s, e.type);
        else
            ok = s.skipValue();
        if (!ok)
            return false;
        step = s.objectNext();
    }
    return step == Step::End;
}

bool readEvents(JsonScanner &s, ClickLogReceiver &receiver)
{
    if (!s.enterArray())
        return false;
    Step step = s.arrayFirst();
    while (step == Step::Item) {
        ClickLogEvent e;
        if (s.peek() == Kind::Object) {
            if (!readEvent(s, e))
                return false;
        } else if (!s.skipValue()) {
            return false;
        }
        receiver.event(e);
        step = s.arrayNext();
    }
    return step == Step::End;
}

} // namespace

bool scanClickLog(const char *data, qsizetype size, ClickLogGeometry &geometry, ClickLogReceiver &receiver,
                  bool *tooManyEvents)
{
    if (tooManyEvents)
        *tooManyEvents = false;
    auto fail = [&] {
        geometry = ClickLogGeometry();
        receiver.beginEvents(0);
        return false;
    };
    geometry = ClickLogGeometry();
    JsonScanner s(data, data + size);
    if (!s.beginDocumentObject())
        return fail();
    Step step = s.objectFirst();
    while (step == Step::Item) {
        bool ok;
        if (s.keyIs("geometry")) {
            geometry = ClickLogGeometry();
            ok = s.peek() == Kind::Object ? readGeometry(s, geometry) : s.skipValue();
        } else if (s.keyIs("events")) {
            if (s.peek() == Kind::Array) {
                // Counting first lets every receiver size its list once.
                const qint64 count = s.countArrayElements();
                if (count > kMaxClickLogEvents) {
                    if (tooManyEvents)
                        *tooManyEvents = true;
                    return fail();
                }
                ok = count >= 0;
                if (ok) {
                    receiver.beginEvents(qsizetype(count));
                    ok = readEvents(s, receiver);
                }
            } else {
                receiver.beginEvents(0);
                ok = s.skipValue();
            }
        } else {
            ok = s.skipValue();
        }
        if (!ok)
            return fail();
        step = s.objectNext();
    }
    if (step != Step::End || !s.finishDocument())
        return fail();
    return true;
}

ClickLogStatus readClickLog(const QString &path, ClickLogGeometry &geometry, ClickLogReceiver &receiver,
                            QString *errorText)
{
    geometry = ClickLogGeometry();
    FileBytes bytes;
    switch (bytes.open(path, kMaxClickLogBytes)) {
    case FileBytes::Status::Ok:
        break;
    case FileBytes::Status::TooLarge:
        if (errorText)
            *errorText = QStringLiteral("%1: %2").arg(path, bytes.errorText());
        receiver.beginEvents(0);
        return ClickLogStatus::TooLarge;
    case FileBytes::Status::Missing:
    case FileBytes::Status::NotRegular:
    case FileBytes::Status::Unreadable:
        if (errorText)
            *errorText = QStringLiteral("%1: %2").arg(path, bytes.errorText());
        receiver.beginEvents(0);
        return ClickLogStatus::NotOpened;
    }
    bool tooMany = false;
    scanClickLog(bytes.data(), bytes.size(), geometry, receiver, &tooMany);
    if (tooMany) {
        if (errorText)
            *errorText = QStringLiteral("%1: more than %2 events").arg(path).arg(kMaxClickLogEvents);
        return ClickLogStatus::TooLarge;
    }
    return ClickLogStatus::Read;
}

} // namespace velmarinth::recording
