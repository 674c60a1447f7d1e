// clicks.json, a desktop take's pointer log, from any bytes. Its one-pass
// reader promises exactly the values and fallbacks a QJsonDocument reading
// gives; this target holds it to that against the document parser: the
// same geometry, the same events in order, each "events" array announced
// with its true count, and a text that is not a JSON object read as no
// events and the fallback geometry. The input is read from a copy that ends
// at an unreadable page, so a read past the end crashes at once.

#include "fuzz/support/FuzzSupport.h"
#include "recording/edit/ClickLog.h"
#include "recording/edit/JsonScanner.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <vector>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

class Collect : public ClickLogReceiver {
public:
    void beginEvents(qsizetype count) override
    {
        FUZZ_CHECK(count >= 0);
        events.clear();
        announced = count;
        ++begins;
    }
    void event(const ClickLogEvent &e) override
    {
        FUZZ_CHECK(begins > 0);
        events.push_back(e);
        FUZZ_CHECK(qsizetype(events.size()) <= announced);
    }
    std::vector<ClickLogEvent> events;
    qsizetype announced = -1;
    int begins = 0;
};

double number(const QJsonObject &o, const char *key, double fallback)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? v.toDouble() : fallback;
}

int whole(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    int out = 0;
    if (!v.isDouble() || !jsonNumberToInt(v.toDouble(), out))
        return 0;
    return out;
}

} // namespace

VELMARINTH_FUZZ_PROCESS_INITIALIZER()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::GuardedBytes guarded(data, size);
    ClickLogGeometry geometry;
    geometry.pxPerPt = -7; // must be reset whatever the text holds
    Collect receiver;
    bool tooMany = true;
    const bool read = scanClickLog(reinterpret_cast<const char *>(guarded.data()), qsizetype(guarded.size()),
                                   geometry, receiver, &tooMany);
    FUZZ_CHECK(!tooMany); // no input this small holds that many events

    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    const bool isObject = error.error == QJsonParseError::NoError && doc.isObject();
    FUZZ_CHECK(read == isObject);
    FUZZ_CHECK(jsonTextIsObject(reinterpret_cast<const char *>(guarded.data()), qsizetype(guarded.size()))
               == isObject);
    if (!isObject) {
        FUZZ_CHECK(receiver.events.empty() && receiver.begins > 0);
        const ClickLogGeometry fallback;
        FUZZ_CHECK(geometry.originXpts == fallback.originXpts && geometry.originYpts == fallback.originYpts
                   && geometry.pxPerPt == fallback.pxPerPt && geometry.videoW == 0 && geometry.videoH == 0);
        return 0;
    }
    const QJsonObject root = doc.object();
    const QJsonObject g = root.value(QLatin1String("geometry")).toObject();
    FUZZ_CHECK(geometry.originXpts == number(g, "originXpts", 0.0));
    FUZZ_CHECK(geometry.originYpts == number(g, "originYpts", 0.0));
    FUZZ_CHECK(geometry.pxPerPt == number(g, "pxPerPt", 1.0));
    FUZZ_CHECK(geometry.videoW == whole(g, "videoW"));
    FUZZ_CHECK(geometry.videoH == whole(g, "videoH"));

    const QJsonArray events = root.value(QLatin1String("events")).toArray();
    if (receiver.begins > 0)
        FUZZ_CHECK(receiver.announced == qsizetype(receiver.events.size()));
    FUZZ_CHECK(qsizetype(receiver.events.size()) == events.size());
    for (qsizetype i = 0; i < events.size(); ++i) {
        const QJsonObject e = events.at(i).toObject();
        const ClickLogEvent &got = receiver.events[size_t(i)];
        FUZZ_CHECK(got.t == number(e, "t", 0.0));
        FUZZ_CHECK(got.x == number(e, "x", 0.0));
        FUZZ_CHECK(got.y == number(e, "y", 0.0));
        FUZZ_CHECK(got.type == whole(e, "type"));
    }
    return 0;
}
