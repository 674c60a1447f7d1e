/*
 * Reads a click log from a JSON file, filling in the geometry and streaming the events to a
 * receiver without building a list of its own. readClickLog loads the file within a size limit and
 * scanClickLog walks the document, announcing the event count through beginEvents before passing
 * events on. Values of the wrong type are replaced by fallbacks, while a scanner error ends the
 * scan and resets the results.
 */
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
    // The value must be consumed even when it is unusable, or the scanner would not reach the next
    // member. False therefore means a scanner failure, not a wrong type.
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
    // A number that jsonNumberToInt does not accept becomes 0 and does not fail the scan.
    if (!jsonNumberToInt(value, out))
        out = 0;
    return true;
}

bool readGeometry(JsonScanner &s, ClickLogGeometry &g)
{
    return s.enterObject() && s.readMembers([&] {
        if (s.keyIs("originXpts"))
            return readNumberMember(s, g.originXpts, 0.0);
        if (s.keyIs("originYpts"))
            return readNumberMember(s, g.originYpts, 0.0);
        // The fallback is 1 rather than 0, which keeps the scale neutral.
        if (s.keyIs("pxPerPt"))
            return readNumberMember(s, g.pxPerPt, 1.0);
        if (s.keyIs("videoW"))
            return readIntMember(s, g.videoW);
        if (s.keyIs("videoH"))
            return readIntMember(s, g.videoH);
        return s.skipValue();
    });
}

bool readEvent(JsonScanner &s, ClickLogEvent &e)
{
    return s.enterObject() && s.readMembers([&] {
        if (s.keyIs("t"))
            return readNumberMember(s, e.t, 0.0);
        if (s.keyIs("x"))
            return readNumberMember(s, e.x, 0.0);
        if (s.keyIs("y"))
            return readNumberMember(s, e.y, 0.0);
        if (s.keyIs("type"))
            return readIntMember(s, e.type);
        return s.skipValue();
    });
}

bool readEvents(JsonScanner &s, ClickLogReceiver &receiver)
{
    if (!s.enterArray())
        return false;
    Step step = s.arrayFirst();
    while (step == Step::Item) {
        ClickLogEvent e;
        // An element that is not an object still produces a default event, so [{}, 5, {}] delivers
        // three events and matches the count given to beginEvents.
        if (s.peek() == Kind::Object) {
            if (!readEvent(s, e))
                return false;
        } else if (!s.skipValue()) {
            return false;
        }
        receiver.event(e);
        step = s.arrayNext();
    }
    // The loop also stops on a scanner error; only a proper end of the array counts as success.
    return step == Step::End;
}

} // namespace

bool scanClickLog(const char *data, qsizetype size, ClickLogGeometry &geometry, ClickLogReceiver &receiver,
                  bool *tooManyEvents)
{
    if (tooManyEvents)
        *tooManyEvents = false;
    // Events may already have been delivered when an error turns up later in the document. The
    // second beginEvents call, with 0, tells the receiver that they no longer count, so receivers
    // must treat each call as a fresh start.
    auto fail = [&] {
        geometry = ClickLogGeometry();
        receiver.beginEvents(0);
        return false;
    };
    geometry = ClickLogGeometry();
    JsonScanner s(data, data + size);
    if (!s.beginDocumentObject())
        return fail();
    const bool ok = s.readMembers([&] {
        if (s.keyIs("geometry")) {
            // Starting from defaults keeps values of an earlier geometry member from mixing with
            // this one.
            geometry = ClickLogGeometry();
            return s.peek() == Kind::Object ? readGeometry(s, geometry) : s.skipValue();
        }
        if (!s.keyIs("events"))
            return s.skipValue();
        if (s.peek() != Kind::Array) {
            receiver.beginEvents(0);
            return s.skipValue();
        }
        // Counting first lets every receiver size its list once.
        const qint64 count = s.countArrayElements();
        // Checked before beginEvents, so a receiver is never asked to make room for more than the
        // limit. The flag lets readClickLog tell this case from malformed JSON, as both return
        // false.
        if (count > kMaxClickLogEvents) {
            if (tooManyEvents)
                *tooManyEvents = true;
            return false;
        }
        if (count < 0)
            return false;
        receiver.beginEvents(qsizetype(count));
        return readEvents(s, receiver);
    });
    // Events alone are not enough: the rest of the document must also be well formed, or
    // everything is reset.
    if (!ok || !s.finishDocument())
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
    // The result is not used: a log that fails to parse still gives Read, with default geometry
    // and zero events announced. Only an excess of events is reported as an error, with the same
    // status as an oversized file.
    scanClickLog(bytes.data(), bytes.size(), geometry, receiver, &tooMany);
    if (tooMany) {
        if (errorText)
            *errorText = QStringLiteral("%1: more than %2 events").arg(path).arg(kMaxClickLogEvents);
        return ClickLogStatus::TooLarge;
    }
    return ClickLogStatus::Read;
}

} // namespace velmarinth::recording
