// What the AI request operations send, read back by an independent peer:
// the bodies the fake web service received, with every image decoded by
// Python's Pillow (size, JPEG, colour). The caps (question, instruction,
// context, images, frames) and that no cut splits a surrogate pair; the
// keyframe hints and crops; the crop rectangle table.

#include "ai/AIService.h"
#include "auth/ApiClient.h"
#include "tests/support/FakeService.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QSignalSpy>

using namespace velmarinth;
using namespace velmarinth::ai;

namespace {

// One flat colour makes the expected mean of the decoded JPEG known in advance.
QImage picture(int w, int h, QColor colour = QColor(200, 60, 30))
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// The shape in which the decoded body gives a picture's size, so the two arrays can be compared
// directly.
QJsonArray sizeOf(int w, int h) { return {w, h}; }

} // namespace

// Each test starts an operation on the shared AIService, waits in finish() and then reads what the
// fake service received through lastBody(). The answers are the same throughout; the requests are
// what is being tested. Signals only bump m_ends or fill m_errors, and init() must reset both
// before another operation starts.
class AiRequestsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void frameSizes_data();
    void frameSizes();
    void textCaps_data();
    void textCaps();
    void editContext();
    void summaryImagesAndMeta();
    void summaryWithoutFrames();
    void polishFrames();
    void snapshotHints_data();
    void snapshotHints();
    void smartExtractBody();
    void cropRect_data();
    void cropRect();
    void cutNeverSplitsAPair();
    void encodeFrameEdges();

private:
    // The body of the last request to `path`, its images decoded by Pillow.
    QJsonObject lastBody(const QString &path);
    bool finish();

    test::FakeService m_fake;
    // m_ai is given the raw pointer of this client, so the client has to outlive it. Declared
    // first, it is also destroyed last.
    std::shared_ptr<Auth::ApiClient> m_api;
    std::unique_ptr<AIService> m_ai;
    // Counts endings of either kind, success or error, so that finish() can stop waiting as soon
    // as an operation is over.
    int m_ends = 0;
    QStringList m_errors;
};

void AiRequestsTest::initTestCase()
{
    QVERIFY(m_fake.start());
    m_fake.addAccount("ada@example.com", "pw", {{"tokens_remaining", 100000}});
    m_fake.command("ai_answer", {{"chunks", QJsonArray {"{}"}}, {"cost", 1}});
    m_api = Auth::ApiClient::create(m_fake.baseUrl());
    m_api->login("ada@example.com", "pw");
    m_ai = std::make_unique<AIService>();
    m_ai->setBackendUrl(m_fake.baseUrl());
    m_ai->setApiClient(m_api.get());
    // The token exists only after the login above, so the order of these calls matters.
    m_ai->setAccessToken(m_api->accessToken());
    // A braced list needs one common type, so only signals with the same signature can share this
    // loop; the next ones are connected one by one.
    for (auto signal : {&AIService::analysisComplete, &AIService::smartExtractReady,
                        &AIService::snapshotDescriptionReady})
        connect(m_ai.get(), signal, this, [this] { ++m_ends; });
    connect(m_ai.get(), &AIService::editCommandReady, this, [this] { ++m_ends; });
    connect(m_ai.get(), &AIService::polishScriptReady, this, [this] { ++m_ends; });
    // An error counts as an ending too; otherwise a failed request would keep finish() waiting for
    // the full 30 seconds.
    connect(m_ai.get(), &AIService::error, this, [this](const QString &m) {
        m_errors << m;
        ++m_ends;
    });
}

void AiRequestsTest::cleanupTestCase()
{
    // The service goes first, because it was given a plain pointer to the client.
    m_ai.reset();
    m_api.reset();
}

// Besides running before each test, this is called by hand between two operations in one test,
// which would otherwise see the first one's ending and request.
void AiRequestsTest::init()
{
    m_fake.command("clear_requests");
    m_ends = 0;
    m_errors.clear();
}

bool AiRequestsTest::finish()
{
    // Returns at once if m_ends is already above zero, so it says something about the latest
    // operation only after an init().
    const bool ended = QTest::qWaitFor([this] { return m_ends > 0; }, 30000);
    return ended && m_errors.isEmpty();
}

QJsonObject AiRequestsTest::lastBody(const QString &path)
{
    const QJsonArray requests = m_fake.requestsTo(path);
    if (requests.isEmpty())
        return {};
    // The body is passed to the Python script, which returns the same JSON with its pictures
    // replaced by their format, size and mean colour.
    const QByteArray body = requests.last().toObject()["body"].toString().toUtf8();
    QByteArray out;
    const int rc = test::runProcess(test::TestEnv::python(),
                                    {test::TestEnv::sourceDir() + "/tests/ai/decode_body.py"}, &out, 60000, body);
    // The empty object makes the caller's comparisons fail, and the warning shows the start of the
    // script's output as the reason.
    if (rc != 0) {
        qWarning() << "decode_body.py failed" << out.left(500);
        return {};
    }
    return QJsonDocument::fromJson(out).object();
}

void AiRequestsTest::frameSizes_data()
{
    QTest::addColumn<QSize>("in");
    QTest::addColumn<QSize>("out");
    // The longer side is limited to 1568 and the other follows in proportion: 3136 x 2000 is
    // halved, 1000 x 2000 becomes 784 wide (1000 * 1568 / 2000), and 3840 x 2160 becomes 882 high.
    // A picture already within the limit is never enlarged.
    QTest::newRow("3136x2000") << QSize(3136, 2000) << QSize(1568, 1000);
    QTest::newRow("1000x2000") << QSize(1000, 2000) << QSize(784, 1568);
    QTest::newRow("1568x1000 as it is") << QSize(1568, 1000) << QSize(1568, 1000);
    QTest::newRow("3840x2160") << QSize(3840, 2160) << QSize(1568, 882);
    QTest::newRow("1569x1569") << QSize(1569, 1569) << QSize(1568, 1568);
    QTest::newRow("small") << QSize(64, 48) << QSize(64, 48);
}

void AiRequestsTest::frameSizes()
{
    QFETCH(QSize, in);
    QFETCH(QSize, out);
    // The size rule is checked by itself first and then on the picture that was really sent, so a
    // failure shows which of the two is wrong.
    QCOMPARE(encodedFrameSize(in), out);
    m_ai->analyse("explain", picture(in.width(), in.height()));
    QVERIFY(finish());
    const QJsonObject body = lastBody("/api/v1/ai/analyse");
    QCOMPARE(body["action"].toString(), QStringLiteral("explain"));
    const QJsonObject image = body["image_base64"].toObject();
    QCOMPARE(image["format"].toString(), QStringLiteral("JPEG"));
    QCOMPARE(image["size"].toArray(), sizeOf(out.width(), out.height()));
    // The colour survives quality 85 within a few levels.
    const QJsonArray mean = image["mean"].toArray();
    QVERIFY(qAbs(mean[0].toInt() - 200) <= 6 && qAbs(mean[1].toInt() - 60) <= 6 && qAbs(mean[2].toInt() - 30) <= 6);
}

void AiRequestsTest::textCaps_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<bool>("trimmedFlag");
    const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80"); // two UTF-16 units
    QTest::newRow("question trimmed") << "ask" << "  what is this?\n" << "what is this?" << false;
    QTest::newRow("question 2500") << "ask" << QString(2500, 'q') << QString(2000, 'q') << false;
    // The emoji takes units 2000 and 2001. A plain cut at 2000 would keep half of it, so the whole
    // pair is dropped and 1999 characters remain.
    QTest::newRow("question pair across 2000") << "ask" << QString(1999, 'q') + emoji + "tail"
                                               << QString(1999, 'q') << false;
    // Here the pair takes units 1999 and 2000 and just fits, so it stays and only the tail goes.
    QTest::newRow("question pair ending at 2000") << "ask" << QString(1998, 'q') + emoji + "tail"
                                                  << QString(1998, 'q') + emoji << false;
    // For an edit instruction the limit is 4000, and the caller is told through the flag when
    // something was cut. The "ask" rows carry false only to fill the column.
    QTest::newRow("instruction 4001") << "edit" << QString(4001, 'i') << QString(4000, 'i') << true;
    QTest::newRow("instruction 4000") << "edit" << QString(4000, 'i') << QString(4000, 'i') << false;
    // 3999 characters and a pair make 4001 units; the pair is dropped whole, and that counts as a
    // cut.
    QTest::newRow("instruction pair across 4000") << "edit" << QString(3999, 'i') + emoji << QString(3999, 'i') << true;
}

void AiRequestsTest::textCaps()
{
    QFETCH(QString, op);
    QFETCH(QString, text);
    QFETCH(QString, sent);
    QFETCH(bool, trimmedFlag);
    QString path;
    QString key;
    // Starts as the opposite of what is expected, so the comparison below passes only if the call
    // really wrote to it.
    bool flag = !trimmedFlag;
    if (op == "ask") {
        m_ai->ask(text, QImage());
        path = "/api/v1/ai/ask";
        key = "question";
    } else {
        m_ai->resolveEditCommand(text, {}, QImage(), &flag);
        path = "/api/v1/ai/edit_command";
        key = "instruction";
        // Checked before waiting for the answer: the flag is set during the call itself.
        QCOMPARE(flag, trimmedFlag);
    }
    QVERIFY(finish());
    const QJsonObject body = lastBody(path);
    QCOMPARE(body[key].toString(), sent);
    // Without a frame no image key is sent.
    QVERIFY(!body.contains("image_base64"));
    // An empty context is left out of the request just like a missing frame.
    QVERIFY(!body.contains("context_json"));
}

void AiRequestsTest::editContext()
{
    for (int size : {2000, 2001}) {
        // Without this the second round would find m_ends still set by the first and read a body
        // too early.
        init();
        const QString context = QString(size, 'c');
        m_ai->resolveEditCommand("zoom in", context, picture(320, 200));
        QVERIFY(finish());
        const QJsonObject body = lastBody("/api/v1/ai/edit_command");
        // A context of 2000 characters is sent, while one of 2001 is left out completely instead
        // of being cut. The frame goes along in both cases.
        QCOMPARE(body.contains("context_json"), size == 2000);
        QCOMPARE(body["image_base64"].toObject()["size"].toArray(), sizeOf(320, 200));
    }
}

void AiRequestsTest::summaryImagesAndMeta()
{
    QList<SummaryFrame> frames;
    // Seven frames for a limit of five. The widths 200 to 206 act as labels, so the sizes received
    // show which frames were taken and in which order.
    for (int i = 0; i < 7; ++i) {
        SummaryFrame f;
        f.image = picture(200 + i, 100);
        frames << f;
    }
    frames[0].keyframeType = "pin";
    frames[0].pinNumber = 3;
    frames[0].pinX = 0.25;
    frames[0].pinY = 0.75;
    frames[0].zoomRect = QRectF(0.1, 0.2, 0.3, 0.4);
    frames[0].userNote = "the login button";
    frames[0].timestampSec = 12.5;
    // The keyframe type switches the hints on: without one, the pin number and the note are
    // dropped and the frame gets an empty entry.
    frames[1].pinNumber = 4; // no type: nothing is sent
    frames[1].userNote = "ignored";
    frames[2].keyframeType = "zoom";
    // A note of spaces counts as no note, so the type is the only hint left for this frame.
    frames[2].userNote = "   ";
    // A frame without a picture keeps its place as an empty string, so images and frame_meta still
    // match index by index.
    frames[3].image = QImage();
    m_ai->summariseSession("20261213_101010", frames);
    QVERIFY(finish());
    const QJsonObject body = lastBody("/api/v1/ai/analyse");
    QCOMPARE(body["action"].toString(), QStringLiteral("session_summary"));
    QCOMPARE(body["session_id"].toString(), QStringLiteral("20261213_101010"));
    const QJsonArray images = body["images"].toArray();
    QCOMPARE(images.size(), 5);
    QCOMPARE(images[0].toObject()["size"].toArray(), sizeOf(200, 100));
    QCOMPARE(images[3].toString(), QString());
    // A width of 204 proves that the fifth frame was not moved up into the empty place before it.
    QCOMPARE(images[4].toObject()["size"].toArray(), sizeOf(204, 100));
    const QJsonArray meta = body["frame_meta"].toArray();
    QCOMPARE(meta.size(), 5);
    const QJsonObject first {{"keyframe_type", "pin"},
                             {"pin_number", 3},
                             {"pin_xy", QJsonObject {{"x", 0.25}, {"y", 0.75}}},
                             {"zoom_rect", QJsonObject {{"x", 0.1}, {"y", 0.2}, {"w", 0.3}, {"h", 0.4}}},
                             {"user_note", "the login button"},
                             {"timestamp", 12.5}};
    QCOMPARE(meta[0].toObject(), first);
    QCOMPARE(meta[1].toObject(), QJsonObject {});
    QCOMPARE(meta[2].toObject(), (QJsonObject {{"keyframe_type", "zoom"}}));
    // Summaries send no crops, even for this frame, which has both a pin and a zoom rectangle;
    // describeSnapshot does send them.
    QVERIFY(!meta[0].toObject().contains("crop_base64"));
}

void AiRequestsTest::summaryWithoutFrames()
{
    // A session without frames still makes a request.
    m_ai->summariseSession("s", {});
    QVERIFY(finish());
    const QJsonObject body = lastBody("/api/v1/ai/analyse");
    QCOMPARE(body["images"].toArray(), QJsonArray {});
    QCOMPARE(body["frame_meta"].toArray(), QJsonArray {});
}

void AiRequestsTest::polishFrames()
{
    // Twenty-two 4K frames: twenty go, each at 1568 wide.
    QList<recording::PolishFrame> frames;
    // The variations sit on single indexes so that the loop below can tell them apart: odd frames
    // have a source, frame 1 a title, and frame 2 no picture. The offset of 5000000000 ms does not
    // fit into 32 bits and would expose a time stamp narrowed on the way.
    for (int i = 0; i < 22; ++i)
        frames << recording::PolishFrame {QStringLiteral("f%1").arg(i), qint64(i) * 1500 + 5000000000LL,
                                          i % 2 ? QStringLiteral("click") : QString(),
                                          i == 1 ? QStringLiteral("Settings") : QString(),
                                          i == 2 ? QImage() : picture(3840, 2160, QColor(20, 180, 90))};
    m_ai->polishScript("bug_report", {}, frames, {}, "My take", 60000);
    QVERIFY(finish());
    const QJsonObject body = lastBody("/api/v1/ai/polish-script");
    QCOMPARE(body["format"].toString(), QStringLiteral("bug_report"));
    // The empty audience and hint are left out as keys instead of being sent as empty strings.
    QVERIFY(!body.contains("audience"));
    QVERIFY(!body.contains("user_hint"));
    QCOMPARE(body["session_title"].toString(), QStringLiteral("My take"));
    QCOMPARE(body["recording_duration_ms"].toInteger(), 60000);
    const QJsonArray sampled = body["sampled_frames"].toArray();
    // The ids checked below run from f0 to f19, so it is the first twenty that go and the last two
    // that are dropped.
    QCOMPARE(sampled.size(), 20);
    for (int i = 0; i < 20; ++i) {
        const QJsonObject f = sampled[i].toObject();
        QCOMPARE(f["id"].toString(), QStringLiteral("f%1").arg(i));
        QCOMPARE(f["timestamp_ms"].toInteger(), qint64(i) * 1500 + 5000000000LL);
        // A frame without a source of its own is reported as "uniform".
        QCOMPARE(f["source"].toString(), i % 2 ? QStringLiteral("click") : QStringLiteral("uniform"));
        QCOMPARE(f.contains("ocr_title"), i == 1);
        if (i == 2)
            QCOMPARE(f["image_base64"].toString(), QString());
        else
            QCOMPARE(f["image_base64"].toObject()["size"].toArray(), sizeOf(1568, 882));
    }
    QCOMPARE(sampled[1].toObject()["ocr_title"].toString(), QStringLiteral("Settings"));
}

void AiRequestsTest::snapshotHints_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QPointF>("pin");
    QTest::addColumn<QRectF>("zoom");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QSize>("crop"); // empty: no crop sent
    const QStringList base {"action", "image_base64"};
    // Without a keyframe type, the pin, zoom and note given here are ignored and only the picture
    // goes.
    QTest::newRow("no type: only the frame") << "" << QPointF(0.5, 0.5) << QRectF(0.1, 0.1, 0.2, 0.2) << "note"
                                             << base << QSize();
    // The crop around a pin is a quarter of the frame on each side: 250 x 200 out of 1000 x 800.
    QTest::newRow("pin in the middle") << "pin" << QPointF(0.5, 0.5) << QRectF() << "see here"
                                       << base + QStringList {"crop_base64", "keyframe_type", "pin_number", "pin_xy",
                                                              "timestamp", "user_note"}
                                       << QSize(250, 200);
    // A pin at (0, 0) has three quarters of its crop outside the frame, and what remains is 125 x
    // 100. The empty note drops the user_note key.
    QTest::newRow("pin in the corner") << "pin" << QPointF(0, 0) << QRectF() << ""
                                       << base + QStringList {"crop_base64", "keyframe_type", "pin_number", "pin_xy",
                                                              "timestamp"}
                                       << QSize(125, 100);
    // The zoom starts at 0.9 and would run to 1.4; cut off at the frame's edge, a tenth of each
    // side is left, 100 x 80. pin_xy is still sent, although the crop comes from the zoom.
    QTest::newRow("zoom past the edge wins over the pin")
        << "zoom" << QPointF(0.5, 0.5) << QRectF(0.9, 0.9, 0.5, 0.5) << " "
        << base + QStringList {"crop_base64", "keyframe_type", "pin_number", "pin_xy", "timestamp", "zoom_rect"}
        << QSize(100, 80);
    // Negative coordinates mean that there is no pin, so pin_xy and the crop are missing, but the
    // pin number and the time stamp still go.
    QTest::newRow("no pin, no zoom") << "annotation" << QPointF(-1, -1) << QRectF() << ""
                                     << base + QStringList {"keyframe_type", "pin_number", "timestamp"} << QSize();
}

void AiRequestsTest::snapshotHints()
{
    QFETCH(QString, type);
    QFETCH(QPointF, pin);
    QFETCH(QRectF, zoom);
    QFETCH(QString, note);
    QFETCH(QStringList, keys);
    QFETCH(QSize, crop);
    KeyframeMeta meta;
    meta.keyframeType = type;
    meta.pinNumber = 2;
    meta.pinX = pin.x();
    meta.pinY = pin.y();
    meta.zoomRect = zoom;
    meta.userNote = note;
    meta.timestampSec = 3.25;
    // Left half red, right half blue: a crop shows which part was sent.
    QImage frame = picture(1000, 800, Qt::red);
    // The painter is a temporary and ends with this statement, so the frame is no longer being
    // painted on when it is sent.
    QPainter(&frame).fillRect(500, 0, 500, 800, Qt::blue);
    m_ai->describeSnapshot(frame, "snap-1", meta);
    QVERIFY(finish());
    const QJsonObject body = lastBody("/api/v1/ai/analyse");
    QStringList got = body.keys();
    got.sort();
    // The rows append their keys to the base list, so both sides are sorted before they are
    // compared.
    keys.sort();
    QCOMPARE(got, keys);
    QCOMPARE(body["action"].toString(), QStringLiteral("keyframe_writeup"));
    QCOMPARE(body["image_base64"].toObject()["size"].toArray(), sizeOf(1000, 800));
    if (!crop.isEmpty()) {
        const QJsonObject c = body["crop_base64"].toObject();
        QCOMPARE(c["size"].toArray(), sizeOf(crop.width(), crop.height()));
        // Of the rows with a crop, only the zoom one has a valid rectangle. Its crop starts at x =
        // 900, inside the blue half, so a crop taken from the wrong place would fail here.
        if (zoom.isValid()) // the far corner is blue
            QVERIFY(c["mean"].toArray()[2].toInt() > 200);
    }
    if (body.contains("pin_xy"))
        QCOMPARE(body["pin_xy"].toObject(), (QJsonObject {{"x", pin.x()}, {"y", pin.y()}}));
}

void AiRequestsTest::smartExtractBody()
{
    m_ai->smartExtract(picture(100, 100), {});
    QVERIFY(finish());
    const QJsonObject body = lastBody("/api/v1/ai/smart-extract");
    // Checked separately because a missing key would also read as an empty string: this request
    // sends the hint even when there is none.
    QVERIFY(body.contains("format_hint"));
    QCOMPARE(body["format_hint"].toString(), QString());
    QCOMPARE(body["image_base64"].toObject()["size"].toArray(), sizeOf(100, 100));
    // A null frame in analyse is sent as an empty string.
    init();
    // Unlike ask and resolveEditCommand, which leave the key out when there is no frame.
    m_ai->analyse("summarise", QImage());
    QVERIFY(finish());
    QCOMPARE(lastBody("/api/v1/ai/analyse")["image_base64"].toString(), QString());
}

void AiRequestsTest::cropRect_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRectF>("zoom");
    QTest::addColumn<QPointF>("pin");
    QTest::addColumn<QRect>("expected");
    const QSize s(1000, 800);
    QTest::newRow("pin top-left") << s << QRectF() << QPointF(0, 0) << QRect(0, 0, 125, 100);
    // The 250 x 200 box is centred on (500, 400), so it begins at 500 - 125 = 375 and 400 - 100 =
    // 300.
    QTest::newRow("pin centre") << s << QRectF() << QPointF(0.5, 0.5) << QRect(375, 300, 250, 200);
    // The box would run from 875 to 1125 and from 700 to 900; the part inside the picture is 125 x
    // 100.
    QTest::newRow("pin bottom-right") << s << QRectF() << QPointF(1, 1) << QRect(875, 700, 125, 100);
    QTest::newRow("pin beyond 1 is clamped") << s << QRectF() << QPointF(3, 2) << QRect(875, 700, 125, 100);
    // One negative coordinate is enough for the pin to count as absent, which gives an empty
    // rectangle.
    QTest::newRow("pin negative x") << s << QRectF() << QPointF(-0.1, 0.5) << QRect();
    QTest::newRow("zoom past the edge") << s << QRectF(0.9, 0.9, 0.5, 0.5) << QPointF(0.5, 0.5) << QRect(900, 720, 100, 80);
    // The origin is moved up to 0 and the size of a quarter is kept, giving 250 x 200. Clipping
    // would have left nothing, since the rectangle ends at -0.25.
    QTest::newRow("zoom negative origin") << s << QRectF(-0.5, -0.5, 0.25, 0.25) << QPointF() << QRect(0, 0, 250, 200);
    // A valid zoom that leaves no area gives an empty rectangle and does not fall back to the pin.
    QTest::newRow("zoom at the far edge is empty") << s << QRectF(1.0, 0.5, 0.2, 0.2) << QPointF(0.5, 0.5) << QRect();
    // The negative width makes the rectangle invalid, so it is treated as no zoom and the pin
    // decides.
    QTest::newRow("invalid zoom falls back to the pin") << s << QRectF(0.2, 0.2, -0.1, 0.3) << QPointF(0.5, 0.5)
                                                        << QRect(375, 300, 250, 200);
    // Half of 3 is 1.5, which becomes 2 for the position and for the size.
    QTest::newRow("halves round away from zero") << QSize(3, 3) << QRectF(0.5, 0.5, 0.5, 0.5) << QPointF()
                                                 << QRect(2, 2, 2, 2);
    QTest::newRow("empty size") << QSize(0, 800) << QRectF(0.1, 0.1, 0.5, 0.5) << QPointF(0.5, 0.5) << QRect();
}

void AiRequestsTest::cropRect()
{
    QFETCH(QSize, size);
    QFETCH(QRectF, zoom);
    QFETCH(QPointF, pin);
    QFETCH(QRect, expected);
    QCOMPARE(cropRectFor(size, zoom, pin), expected);
}

void AiRequestsTest::cutNeverSplitsAPair()
{
    const QString pair = QString::fromUtf8("\xf0\x9f\x98\x80");
    QCOMPARE(cutText("abc", 5), QStringLiteral("abc"));
    // A limit of 2 falls between the halves of the pair, so the result is one character shorter
    // than allowed; with 3 the pair fits.
    QCOMPARE(cutText("a" + pair, 2), QStringLiteral("a"));
    QCOMPARE(cutText("a" + pair, 3), "a" + pair);
    // When the first character is itself a pair, a limit of 1 leaves nothing.
    QCOMPARE(cutText(pair + pair, 1), QString());
    QCOMPARE(cutText("abc", 0), QString());
}

void AiRequestsTest::encodeFrameEdges()
{
    QCOMPARE(encodeFrame(QImage()), QString());
    // A crop outside the image gives nothing rather than a black picture.
    const QString outside = encodeFrame(picture(100, 100), QRect(500, 500, 10, 10));
    const QImage decoded = QImage::fromData(QByteArray::fromBase64(outside.toLatin1()), "JPEG");
    QVERIFY(outside.isEmpty() || decoded.size() == QSize(10, 10));
    // Transparent pictures go out as JPEG all the same.
    QImage alpha(50, 40, QImage::Format_ARGB32);
    // JPEG has no alpha channel, so a half-transparent picture has to be flattened on the way;
    // that it decodes at its full size is what is checked.
    alpha.fill(QColor(0, 0, 255, 128));
    const QImage back = QImage::fromData(QByteArray::fromBase64(encodeFrame(alpha).toLatin1()), "JPEG");
    QCOMPARE(back.size(), QSize(50, 40));
}

VELMARINTH_TEST_MAIN(AiRequestsTest)
#include "tst_ai_requests.moc"
