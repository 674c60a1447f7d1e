// The compositor preview driven by scripted players (positions, drift and
// media states the test chooses): sizes, camera slots and their sync, the
// iPhone offset, sound settings, the guarded load wait, the poll; then its
// paint surface: overlays, blurs against captions, the device raster and its
// fall back to the painter; and the still frame against ffmpeg's.

#include "foundation/AppPaths.h"
#include "recording/edit/SmartComposite.h"
#include "stage/CompositorPreview.h"
#include "stage/CompositorView.h"
#include "stage/PreviewChrome.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <cstring>

#include <sys/stat.h>

using namespace velmarinth;
using stage::CompositorPreview;
using stage::PreviewPlayer;

namespace {

// Players lists pointers to this class, and the class body calls into Players, so the name has to
// be declared ahead of both. A test holds a Players, hands it to the preview through scripted(),
// then moves the players by hand and reads back what the preview asked of them.
class ScriptedPlayer;

// Every scripted player the factory made, in order (screen first).
struct Players {
    // Pointers without ownership: the unique_ptr from the factory owns each player. Players add
    // themselves when built and remove themselves when destroyed, so an empty list means the
    // preview has let go of all of them.
    QList<ScriptedPlayer *> all;
    // Read at each setSource(), so it has to be set before the load it should affect. Changing it
    // later leaves players that already have a source as they are.
    PreviewPlayer::MediaState stateOnSource = PreviewPlayer::MediaState::Ready;
    // Copied into the player by setSource(). The default, an invalid size, stands for media
    // without size metadata.
    QSize resolution;
};

// Nothing here runs by itself: play() only sets a flag and the position stays put until the
// preview or the test changes it. That makes drift and segment changes exact and free of timing.
// The fields are public so that tests can set and read them directly.
class ScriptedPlayer final : public PreviewPlayer {
public:
    // Keeps the raw Players pointer for its destructor, so Players must outlive the player. The
    // tests declare Players before the preview, which makes it go last.
    ScriptedPlayer(Players *players, bool sound)
        : m_players(players)
        , sound(sound)
    {
        players->all.append(this);
    }
    ~ScriptedPlayer() override { m_players->all.removeOne(this); }

    // An empty path gives Failed, any other path the state chosen in Players; the file itself is
    // not opened. Position, play flag and recorded seeks carry over from the previous source.
    void setSource(const QString &path) override
    {
        src = path;
        state = path.isEmpty() ? MediaState::Failed : m_players->stateOnSource;
        // Only Ready media has a length: 60000 ms, which the preview reports as 60.0 s. Loading
        // and Failed give 0.
        duration = state == MediaState::Ready ? 60000 : 0;
        res = m_players->resolution;
    }
    QString source() const override { return src; }
    MediaState mediaState() const override { return state; }
    qint64 durationMs() const override { return duration; }
    qint64 positionMs() const override { return position; }
    bool isPlaying() const override { return playing; }
    void play() override { playing = true; }
    void pause() override { playing = false; }
    // Goes back to 0 without adding to the seeks, which hold calls of setPositionMs() only.
    void stop() override
    {
        playing = false;
        position = 0;
    }
    // Tests assign position directly to imitate playback, so whatever stands in seeks was asked
    // for by the preview.
    void setPositionMs(qint64 ms) override
    {
        position = ms;
        seeks.append(ms);
    }
    QSize resolution() const override { return res; }
    void setAudio(bool m, double v) override
    {
        muted = m;
        volume = v;
        // Counts each call, even one that repeats the same values, so a test can show that no call
        // was made at all.
        ++audioCalls;
    }
    void setFrameHandler(std::function<void(const QVideoFrame &)> h) override { onFrame = std::move(h); }
    void setMediaHandler(std::function<void()> h) override { onMedia = std::move(h); }

    // Hands a picture to the preview as a decoder would, but synchronously: the frame handler has
    // run by the time this returns. Without a handler the frame is dropped.
    void deliver(const QImage &image)
    {
        // RGB32 lies in memory as B, G, R, X bytes on a little-endian machine, which is the layout
        // of the BGRX8888 frame, so rows can be copied without touching single pixels.
        const QImage src32 = image.convertToFormat(QImage::Format_RGB32);
        QVideoFrame frame(QVideoFrameFormat(src32.size(), QVideoFrameFormat::Format_BGRX8888));
        // The bits may be written only while the frame is mapped. On a failure QVERIFY records it
        // and leaves this function only; the calling test goes on.
        QVERIFY(frame.map(QVideoFrame::WriteOnly));
        // Row by row, because the frame may pad its lines: a 333 pixel row has 1332 bytes of
        // picture, while bytesPerLine() may be larger.
        for (int y = 0; y < src32.height(); ++y)
            std::memcpy(frame.bits(0) + std::size_t(y) * frame.bytesPerLine(0), src32.constScanLine(y),
                        std::size_t(src32.width()) * 4);
        // Unmapped before the handler runs, so that the receiver can map the frame for reading.
        frame.unmap();
        if (onFrame)
            onFrame(frame);
    }

    Players *m_players;
    bool sound;
    QString src;
    // Failed until a source is set, so a player that was never given one does not look ready.
    MediaState state = MediaState::Failed;
    qint64 duration = 0;
    qint64 position = 0;
    bool playing = false;
    QSize res;
    bool muted = false;
    // Outside the 0 to 1 range of real volumes, so it shows that setAudio() has not been called
    // yet.
    double volume = -1;
    int audioCalls = 0;
    QList<qint64> seeks;
    std::function<void(const QVideoFrame &)> onFrame;
    std::function<void()> onMedia;
};

// The factory given to the preview. It ignores the parent object, since the returned unique_ptr
// alone owns the player, and it captures the Players pointer, which must stay valid as long as the
// preview can make players.
stage::PreviewPlayerFactory scripted(Players *players)
{
    return [players](QObject *, bool sound) { return std::make_unique<ScriptedPlayer>(players, sound); };
}

recording::SmartComposite compositeOf(recording::SmartProject project)
{
    return recording::SmartComposite(std::move(project), {});
}

recording::SmartProject smartProject()
{
    recording::SmartProject project;
    project.smartCapture = true;
    return project;
}

// One byte is enough, as the scripted players never read the file; it only has to exist as a
// regular file. Opening with WriteOnly truncates, so repeated calls for the same path are
// harmless.
void touch(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
}

// Peak signal-to-noise ratio in dB over the three colour channels, higher meaning more alike. The
// second image is scaled to the size of the first. If every channel is off by 8, the mean square
// error is 64 and the result 10 * log10(65025 / 64), about 30 dB.
double psnr(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32).scaled(x.size());
    double sum = 0;
    for (int r = 0; r < x.height(); ++r) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(r));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(r));
        for (int c = 0; c < x.width(); ++c) {
            const int dr = qRed(p[c]) - qRed(q[c]), dg = qGreen(p[c]) - qGreen(q[c]), db = qBlue(p[c]) - qBlue(q[c]);
            sum += dr * dr + dg * dg + db * db;
        }
    }
    const double mse = sum / (3.0 * x.width() * x.height());
    // Identical images have no error and would divide by zero, so they get 99, above every
    // threshold used here.
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Luma variance of a rectangle.
double variance(const QImage &image, const QRect &rect)
{
    // Mean of the squares minus the square of the mean, in one pass. A board of equal parts 20 and
    // 240 has mean 130 and gives 29000 - 16900 = 12100; a flat area gives 0. The rectangle must
    // not be empty and must lie inside the image.
    double sum = 0, sq = 0;
    int n = 0;
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence <=.
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const double v = qGray(image.pixel(x, y));
            sum += v;
            sq += v * v;
            ++n;
        }
    const double mean = sum / n;
    return sq / n - mean * mean;
}

QImage checkerboard(const QSize &size, int cell)
{
    QImage image(size, QImage::Format_RGB32);
    // Integer division numbers the cells, and an odd sum of column and row is bright. With cell 4,
    // pixel (5, 2) is in cell 1 + 0 and bright, pixel (5, 6) in cell 1 + 1 and dark.
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, ((x / cell + y / cell) % 2) ? qRgb(240, 240, 240) : qRgb(20, 20, 20));
    return image;
}

} // namespace

// Qt Test calls each private slot as a test on one object, with init() before each. The folder is
// therefore shared: files made by one test are still there for the next, while players and preview
// are built anew in each test.
class TestCompositorPreview : public QObject {
    Q_OBJECT

private slots:
    // Puts the recording back to a plain one-byte file before each test. Its folder acts as the
    // session folder that camera, iPhone and wallpaper files are checked against.
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_recording = m_dir.filePath("recording.mp4");
        touch(m_recording);
    }

    // Metadata 1281 x 721 gives 1280 x 720; without metadata the first
    // frame sets it (even sides too).
    void videoSizeIsEven()
    {
        Players players;
        // Has to be set before load(), because the player copies it when it gets its source.
        players.resolution = QSize(1281, 721);
        QWidget host;
        host.resize(640, 360);
        CompositorPreview preview(&host, scripted(&players));
        preview.load(m_recording, QString(), compositeOf(smartProject()));
        QCOMPARE(preview.videoSize(), QSize(1280, 720));
        QCOMPARE(preview.duration(), 60.0);
        QCOMPARE(preview.videoRect(), QRectF(0, 0, 640, 360));

        // The second load must also forget the size of the first one: the video size is invalid
        // until a frame arrives. The 333 x 201 frame is then rounded down to even sides.
        players.resolution = QSize();
        preview.load(m_recording, QString(), compositeOf(smartProject()));
        QVERIFY(!preview.videoSize().isValid());
        players.all.first()->deliver(QImage(QSize(333, 201), QImage::Format_RGB32));
        QCOMPARE(preview.videoSize(), QSize(332, 200));
    }

    // Three segments, the middle file missing: two slots, the segment at t
    // looked up among those two. Files outside the session, FIFOs and
    // devices are skipped as missing.
    void cameraSlotsFromFilesThatExist()
    {
        const QString a = m_dir.filePath("cam_a.mp4");
        const QString c = m_dir.filePath("cam_c.mp4");
        touch(a);
        touch(c);
        // mkfifo fails if the path is already taken, so an existing one is accepted too. A FIFO
        // matters here because opening one for reading can block until somebody writes to it.
        QVERIFY(::mkfifo(QFile::encodeName(m_dir.filePath("cam_fifo.mp4")).constData(), 0600) == 0
                || QFileInfo::exists(m_dir.filePath("cam_fifo.mp4")));
        QTemporaryDir outside;
        touch(outside.filePath("cam_out.mp4"));
        Players players;
        QWidget host;
        CompositorPreview preview(&host, scripted(&players));
        preview.load(m_recording, QString(), compositeOf(smartProject()));
        // Each entry is path, start and end in ms. The last one ends at 0, which leaves it open:
        // at 25000 it is still the active one.
        preview.setCameraSegments({{a, 0, 10000},
                                   {m_dir.filePath("cam_missing.mp4"), 10000, 20000},
                                   {m_dir.filePath("cam_fifo.mp4"), 12000, 13000},
                                   {outside.filePath("cam_out.mp4"), 14000, 15000},
                                   {"/dev/zero", 16000, 17000},
                                   {c, 20000, 0}});
        QCOMPARE(preview.cameraSlotCount(), 2);
        // The screen and one player for each of the two usable files; skipped entries get no
        // player.
        QCOMPARE(players.all.size(), 3);
        ScriptedPlayer *screen = players.all.at(0);
        const struct {
            // 15000 lies in the stretch of the missing file and must give no camera, rather than
            // the neighbour that moved up in the list. 25000 gives index 1, the place among the
            // slots kept, not 5. The step back to 9999 shows that the lookup also works backwards.
            qint64 at;
            int active;
        } cases[] = {{5000, 0}, {15000, -1}, {25000, 1}, {9999, 0}};
        for (const auto &row : cases) {
            // Stands for playback having reached this time; the poll reads it from the screen
            // player and picks the camera from it.
            screen->position = row.at;
            preview.pollTick();
            QCOMPARE(preview.activeCamera(), row.active);
        }
    }

    // A camera 0.2 s off is left alone, 0.3 s off is re-seeked at the next
    // poll; the callback comes only when the position moved.
    void cameraDrift()
    {
        touch(m_dir.filePath("cam.mp4"));
        Players players;
        QWidget host;
        CompositorPreview preview(&host, scripted(&players));
        QList<double> callbacks;
        preview.setOnFrame([&](double t) { callbacks.append(t); });
        preview.load(m_recording, m_dir.filePath("cam.mp4"), compositeOf(smartProject()));
        ScriptedPlayer *screen = players.all.at(0);
        ScriptedPlayer *camera = players.all.at(1);
        preview.play();
        QVERIFY(camera->playing);

        // The camera is still at 0, so this first poll has to bring it to 5000. Its seeks are
        // cleared afterwards, so the checks below see new ones only.
        screen->position = 5000;
        preview.pollTick();
        QCOMPARE(camera->position, 5000);
        camera->seeks.clear();

        // Both positions are set by hand: 6000 - 5800 = 200 ms is tolerated, 7000 - 6700 = 300 ms
        // is not and gives exactly one seek, to the screen's time.
        screen->position = 6000;
        camera->position = 5800;
        preview.pollTick();
        QVERIFY(camera->seeks.isEmpty());
        screen->position = 7000;
        camera->position = 6700;
        preview.pollTick();
        QCOMPARE(camera->seeks, QList<qint64>{7000});

        // The screen still stands at 7000, so another poll must not call back. Callbacks carry
        // seconds, hence 7.0 as the last value.
        const int before = int(callbacks.size());
        preview.pollTick(); // not moved
        QCOMPARE(callbacks.size(), before);
        QCOMPARE(callbacks.last(), 7.0);
        preview.pause();
        QVERIFY(!camera->playing);
        QVERIFY(!screen->playing);
    }

    // Crossing the boundary of two segments pauses the first camera, seeks
    // the second to t - 10 s and starts it; the camera frame waits for it.
    void cameraSwitchAtBoundary()
    {
        touch(m_dir.filePath("cam1.mp4"));
        touch(m_dir.filePath("cam2.mp4"));
        Players players;
        QWidget host;
        CompositorPreview preview(&host, scripted(&players));
        preview.load(m_recording, QString(), compositeOf(smartProject()));
        preview.setCameraSegments({{m_dir.filePath("cam1.mp4"), 0, 10000}, {m_dir.filePath("cam2.mp4"), 10000, 0}});
        ScriptedPlayer *screen = players.all.at(0);
        ScriptedPlayer *first = players.all.at(1);
        ScriptedPlayer *second = players.all.at(2);
        // 9.9 s is inside the first segment, so play() starts only the first camera, and the next
        // position crosses the boundary.
        preview.seek(9.9);
        preview.play();
        QVERIFY(first->playing && !second->playing);
        first->deliver(QImage(QSize(64, 64), QImage::Format_RGB32));
        screen->position = 10100;
        preview.pollTick();
        QVERIFY(!first->playing);
        QVERIFY(second->playing);
        // Time inside the second file: 10100 - 10000 = 100 ms.
        QCOMPARE(second->position, 100);
        QCOMPARE(preview.activeCamera(), 1);
    }

    // The iPhone player follows the screen minus its offset; a negative
    // offset counts as 0; seeking before 0 puts every player at time 0.
    void iphoneOffset()
    {
        touch(m_dir.filePath("iphone.mp4"));
        Players players;
        QWidget host;
        CompositorPreview preview(&host, scripted(&players));
        preview.load(m_recording, QString(), compositeOf(smartProject()));
        preview.setIphoneLayer(m_dir.filePath("iphone.mp4"), 1.5);
        // No camera was loaded, and the iPhone player is made after the screen player, so it is
        // the last in the list.
        ScriptedPlayer *iphone = players.all.last();
        preview.seek(5.0);
        // 5000 ms on the screen minus the offset of 1500 ms.
        QCOMPARE(iphone->position, 3500);
        // Setting the layer again has to move the player at once: no seek follows, yet the
        // position goes from 3500 to 5000 with the offset taken as 0.
        preview.setIphoneLayer(m_dir.filePath("iphone.mp4"), -2.0);
        QCOMPARE(iphone->position, 5000);
        preview.seek(-3.0);
        QCOMPARE(players.all.first()->position, 0);
        QCOMPARE(iphone->position, 0);
        // Gone: the layer is cleared, the player kept.
        preview.setIphoneLayer(m_dir.filePath("nope.mp4"), 0);
        QVERIFY(iphone->src.isEmpty());
        QCOMPARE(players.all.last(), iphone);
    }

    // Gain is clamped into [0, 1]; a load alone leaves mute and volume.
    void soundSettings()
    {
        Players players;
        QWidget host;
        CompositorPreview preview(&host, scripted(&players));
        // The screen player exists as soon as the preview is built, before any load, and already
        // has its sound set to full volume.
        ScriptedPlayer *screen = players.all.first();
        QVERIFY(screen->sound);
        QCOMPARE(screen->volume, 1.0);
        // The last row shows that mute and volume are passed separately: a muted track keeps its
        // gain of 0.5.
        const struct {
            double gain;
            bool muted;
            double volume;
        } rows[] = {{1.7, false, 1.0}, {-0.2, false, 0.0}, {0.5, true, 0.5}};
        for (const auto &row : rows) {
            recording::SmartProject project = smartProject();
            project.audio.system.gain = row.gain;
            project.audio.system.muted = row.muted;
            preview.updateComposite(compositeOf(project));
            QCOMPARE(screen->volume, row.volume);
            QCOMPARE(screen->muted, row.muted);
        }
        // Comparing the number of calls catches any call to setAudio() during the load, whatever
        // values it passes.
        const int calls = screen->audioCalls;
        recording::SmartProject loud = smartProject();
        loud.audio.system.gain = 0.9;
        preview.load(m_recording, QString(), compositeOf(loud));
        QCOMPARE(screen->audioCalls, calls);
    }

    // Media that never reports a duration: load comes back after its wait
    // with a duration of 0. A load started from inside the wait (a timer, a
    // queued call) does not nest another wait and the outer load leaves the
    // newer one's state alone; a preview destroyed inside the wait is left
    // alone by the load that waited.
    void loadWaitIsGuarded()
    {
        Players players;
        // Every source now stays in Loading with duration 0, so load() sits in its wait until it
        // gives up.
        players.stateOnSource = PreviewPlayer::MediaState::Loading;
        touch(m_dir.filePath("second.mp4"));
        touch(m_dir.filePath("cam.mp4"));
        QWidget host;
        auto preview = std::make_unique<CompositorPreview>(&host, scripted(&players));
        bool nestedReturned = false;
        // Fires from the event loop that the outer load() runs while waiting. The inner load must
        // therefore return before the outer one does, which nestedReturned shows.
        QTimer::singleShot(200, &host, [&] {
            preview->load(m_dir.filePath("second.mp4"), m_dir.filePath("cam.mp4"), compositeOf(smartProject()));
            nestedReturned = true;
        });
        preview->load(m_recording, QString(), compositeOf(smartProject()));
        QVERIFY(nestedReturned);
        QCOMPARE(preview->duration(), 0.0);
        // The outer load finishes last but must not put its own recording back over the newer one.
        QCOMPARE(players.all.first()->src, QFileInfo(m_dir.filePath("second.mp4")).absoluteFilePath());
        QCOMPARE(preview->cameraSlotCount(), 1); // the newer load's camera stands

        // Destroyed while waiting.
        QTimer::singleShot(100, &host, [&] { preview.reset(); });
        // The timer resets the unique_ptr during the call, so load() is called through a plain
        // pointer. That pointer dangles once load() returns; only the unique_ptr and the player
        // list are looked at after that.
        CompositorPreview *raw = preview.get();
        raw->load(m_recording, QString(), compositeOf(smartProject()));
        QVERIFY(!preview);
        // The players leave this list in their destructors, so it also shows that the preview took
        // its players with it.
        QVERIFY(players.all.isEmpty());
    }

    // An unreadable recording, or a FIFO in its place, gives no duration and
    // no source for the player.
    void fifoRecordingIsNotOpened()
    {
        const QString fifo = m_dir.filePath("fifo.mp4");
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0 || QFileInfo::exists(fifo));
        Players players;
        QWidget host;
        CompositorPreview preview(&host, scripted(&players));
        preview.load(fifo, QString(), compositeOf(smartProject()));
        QVERIFY(players.all.first()->src.isEmpty());
        QCOMPARE(preview.duration(), 0.0);
        QVERIFY(preview.renderStillFrame(1.0).isNull());
    }

    // Guides at (-1, 120): one horizontal line, no vertical one; overlays go
    // through host coordinates; the chrome adapter reaches the real class.
    void guidesAndChrome()
    {
        Players players;
        QWidget host;
        // Host and frame have the same size, so a pixel in the grab is the same pixel in the
        // video. The coordinates below also count on a device pixel ratio of 1.
        host.resize(320, 180);
        auto preview = std::make_unique<CompositorPreview>(&host, scripted(&players));
        preview->load(m_recording, QString(), compositeOf(smartProject()));
        QImage frame(320, 180, QImage::Format_RGB32);
        frame.fill(QColor(40, 40, 40));
        players.all.first()->deliver(frame);
        const QImage plain = preview->view()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The adapter gets the address of the unique_ptr, so that variable has to outlive the
        // chrome; declared earlier, it is destroyed later.
        const std::unique_ptr<PreviewChrome> chrome = makeCompositorPreviewChrome(&host, &preview);
        QCOMPARE(chrome->videoRect(), QRectF(0, 0, 320, 180));
        chrome->setSnapGuides(-1, 120);
        const QImage guided = preview->view()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        int rowDiff = 0, elsewhere = 0;
        for (int y = 0; y < 180; ++y)
            for (int x = 0; x < 320; ++x) {
                if (plain.pixel(x, y) == guided.pixel(x, y))
                    continue;
                // One row to either side is allowed for a line with soft edges. At least 300
                // changed pixels mean a line across nearly all 320 columns, and none elsewhere
                // means that -1 drew no vertical line.
                if (std::abs(y - 120) <= 1)
                    ++rowDiff;
                else
                    ++elsewhere;
            }
        QVERIFY2(rowDiff >= 300, qPrintable(QString::number(rowDiff)));
        QCOMPARE(elsewhere, 0);
        // The frame is an even grey of 40, where blue minus red is 0, so a difference above 30 can
        // only come from the colour of the guide.
        int bluest = 0;
        for (int y = 119; y <= 121; ++y)
            bluest = std::max(bluest, qBlue(guided.pixel(160, y)) - qRed(guided.pixel(160, y)));
        QVERIFY2(bluest > 30, qPrintable(QString::number(bluest)));

        // Region chrome through the adapter, selection through the preview.
        chrome->setSnapGuides(-1, -1);
        // (40, 90) lies on the left edge of this rectangle and must change; (90, 70) is its centre
        // and must stay as it was.
        chrome->setSelectionOverlay(QRectF(40, 40, 100, 60), true, 0xFF, false, 0);
        const QImage region = preview->view()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QVERIFY(region.pixel(40, 90) != plain.pixel(40, 90));
        QCOMPARE(region.pixel(90, 70), plain.pixel(90, 70));
        chrome->setSelectionOverlay(QRectF(), false, 0, false, 0);
        // (200, 60) is on the left edge of the selection. The old edge at (40, 90) must be back to
        // the plain frame, which shows that the empty region call removed the first overlay.
        preview->setSelectionRect(QRectF(200, 20, 80, 80), 6, true);
        const QImage selected = preview->view()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QVERIFY(selected.pixel(200, 60) != plain.pixel(200, 60));
        QCOMPARE(selected.pixel(40, 90), plain.pixel(40, 90));
    }

    // Inside an active blur the variance drops; a caption over it stays
    // sharp (it is drawn after the blur).
    void blurUnderSharpCaption()
    {
        Players players;
        QWidget host;
        host.resize(320, 180);
        CompositorPreview preview(&host, scripted(&players));
        recording::SmartProject project = smartProject();
        preview.load(m_recording, QString(), compositeOf(project));
        players.all.first()->deliver(checkerboard(QSize(320, 180), 4));
        const QImage before = preview.view()->grab().toImage();
        // Lies wholly in the left half of the 320 pixel view, the part the blur covers.
        const QRect left(20, 20, 100, 60);
        const double sharp = variance(before, left);

        // Position and size are fractions of the frame, so this is the left half at full height.
        // The screen player was never moved from 0, which is within the time spans of both the
        // blur and the caption.
        recording::BlurItem blur;
        blur.startMs = 0;
        blur.endMs = 10000;
        blur.x = 0.0;
        blur.y = 0.0;
        blur.w = 0.5;
        blur.h = 1.0;
        blur.strength = 1.0;
        project.blurs.append(blur);
        recording::CaptionItem caption;
        caption.tStart = 0;
        caption.tEnd = 10;
        caption.text = QStringLiteral("HELLO WORLD");
        caption.position = QStringLiteral("center");
        project.captions.append(caption);
        preview.updateComposite(compositeOf(project));
        const QImage after = preview.view()->grab().toImage();
        QVERIFY2(variance(after, left) < sharp / 4,
                 qPrintable(QStringLiteral("%1 -> %2").arg(sharp).arg(variance(after, left))));
        // The caption's text has hard edges: some row through it keeps a
        // jump from dark to bright between neighbours.
        int hardEdges = 0;
        for (int y = 70; y < 110; ++y)
            for (int x = 60; x < 260; ++x)
                hardEdges += std::abs(qGray(after.pixel(x, y)) - qGray(after.pixel(x + 1, y))) > 120;
        QVERIFY2(hardEdges > 20, qPrintable(QString::number(hardEdges)));
    }

    // With the device raster asked for: the device and the painter agree on
    // a frame; a forced device failure warns once and moves to the painter
    // for good; a view of width 0 asks a 1 pixel target.
    void deviceRaster()
    {
        // Set before the preview is built, so that it asks for the device from its first paint.
        qputenv("VELMARINTH_PREVIEW_GPU", "1");
        test::LogCapture log;
        Players players;
        QWidget host;
        host.resize(320, 180);
        CompositorPreview preview(&host, scripted(&players));
        preview.load(m_recording, QString(), compositeOf(smartProject()));
        const QImage frame = checkerboard(QSize(320, 180), 16);
        players.all.first()->deliver(frame);
        const QImage device = preview.view()->grab().toImage();
        QVERIFY(preview.view()->lastPaintOnDevice());

        // This extremely wide frame is what makes the device fail. The paint must still come out,
        // through the painter.
        players.all.first()->deliver(QImage(QSize(16400, 2), QImage::Format_RGB32));
        preview.view()->grab();
        QVERIFY(!preview.view()->lastPaintOnDevice());
        QCOMPARE(log.count("GPU preview failed — CPU raster from now on:"), 1);
        // A new load and an ordinary frame do not bring the device back, and the count of 1 shows
        // that the warning is not repeated.
        preview.load(m_recording, QString(), compositeOf(smartProject()));
        players.all.first()->deliver(frame);
        const QImage painter = preview.view()->grab().toImage();
        QVERIFY(!preview.view()->lastPaintOnDevice());
        QCOMPARE(log.count("GPU preview failed"), 1);
        // Above 30 dB leaves room for small rounding differences between the two ways of drawing,
        // a mean square error of up to about 65.
        QVERIFY2(psnr(device, painter) > 30, qPrintable(QString::number(psnr(device, painter))));

        QCOMPARE(stage::CompositorView::deviceTargetSize(QSize(0, 180), 1.0), QSize(1, 180));
        QCOMPARE(stage::CompositorView::deviceTargetSize(QSize(0, 0), 2.0), QSize(1, 1));
        // Logical size times the pixel ratio: 320 * 1.5 = 480 and 180 * 1.5 = 270. Each side is at
        // least 1, since a target without area cannot be created.
        QCOMPARE(stage::CompositorView::deviceTargetSize(QSize(320, 180), 1.5), QSize(480, 270));
        qunsetenv("VELMARINTH_PREVIEW_GPU");
    }

    // The device switched off: one info line, the painter from the start.
    void deviceSwitchedOff()
    {
        qputenv("VELMARINTH_PREVIEW_GPU", "1");
        qputenv("VELMARINTH_DX_OFF", "preview");
        test::LogCapture log;
        Players players;
        QWidget host;
        host.resize(160, 90);
        CompositorPreview preview(&host, scripted(&players));
        preview.load(m_recording, QString(), compositeOf(smartProject()));
        players.all.first()->deliver(checkerboard(QSize(160, 90), 8));
        // Painted twice so that a line logged at every paint would be counted as 2.
        preview.view()->grab();
        preview.view()->grab();
        QVERIFY(!preview.view()->lastPaintOnDevice());
        QCOMPARE(log.count("GPU preview requested but unavailable:"), 1);
        qunsetenv("VELMARINTH_DX_OFF");
        qunsetenv("VELMARINTH_PREVIEW_GPU");
    }

    // A wallpaper outside the session and the program's backgrounds is
    // dropped from the preview's composite, as in the exports.
    void wallpaperOutsideSessionDropped()
    {
        QTemporaryDir outside;
        QImage wall(32, 32, QImage::Format_RGB32);
        wall.fill(Qt::red);
        QVERIFY(wall.save(outside.filePath("wall.png")));
        // The same picture is saved in both places, so only its location can decide whether it is
        // kept. The first path goes through load(), the second through updateComposite(), so both
        // entries are checked.
        QVERIFY(wall.save(m_dir.filePath("wall.png")));
        Players players;
        QWidget host;
        CompositorPreview preview(&host, scripted(&players));
        recording::SmartProject project = smartProject();
        project.background.enabled = true;
        project.background.style = QStringLiteral("image");
        project.background.image = outside.filePath("wall.png");
        preview.load(m_recording, QString(), compositeOf(project));
        QVERIFY(preview.composite()->project().background.image.isEmpty());
        project.background.image = m_dir.filePath("wall.png");
        preview.updateComposite(compositeOf(project));
        // The kept path comes back with symbolic links resolved. The temporary folder may itself
        // be reached through a link, so the expected path is resolved as well.
        QCOMPARE(preview.composite()->project().background.image,
                 QFileInfo(m_dir.filePath("wall.png")).canonicalFilePath());
    }

    // The still frame at 12.3456 s is ffmpeg's frame at -ss 12.346.
    void stillFrameMatchesFfmpeg()
    {
        QTemporaryDir session;
        const QString take = session.filePath("take.mp4");
        QByteArray out;
        // Every frame of this moving pattern differs, so a wrong frame shows up in the comparison.
        // The 14 s cover the time asked for below.
        QCOMPARE(test::runProcess(AppPaths::ffmpegPath(),
                                  {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=s=320x180:r=30:d=14", "-c:v", "libx264", "-pix_fmt", "yuv420p", take},
                                  &out, 120000),
                 0);
        const QString reference = session.filePath("ref.png");
        // 12.3456 s rounded to milliseconds. At 30 frames a second the two times are 370.37 and
        // 370.38 frames in, between the same two frames, so the rounding does not change the
        // picture.
        QCOMPARE(test::runProcess(AppPaths::ffmpegPath(),
                                  {"-nostdin", "-loglevel", "error", "-ss", "12.346", "-i", take, "-frames:v", "1",
                                   "-update", "1", "-y", reference},
                                  &out, 60000),
                 0);
        Players players;
        QWidget host;
        CompositorPreview preview(&host, scripted(&players));
        preview.load(take, QString(), compositeOf(smartProject()));
        // No frame was delivered to the scripted player, so this picture has to come from the file
        // itself.
        const QImage still = preview.renderStillFrame(12.3456);
        QVERIFY(!still.isNull());
        QCOMPARE(still.size(), QSize(320, 180));
        // More than 40 dB means a mean square error below about 6.5, far stricter than the 30 dB
        // used between device and painter.
        QVERIFY2(psnr(still, QImage(reference)) > 40, qPrintable(QString::number(psnr(still, QImage(reference)))));
        // A frame a second away differs clearly.
        QVERIFY(psnr(preview.renderStillFrame(11.3), QImage(reference)) < 30);
    }

private:
    QTemporaryDir m_dir;
    QString m_recording;
};

// The moc file is included below because the Q_OBJECT class is defined in this source file and not
// in a header; its generated code needs the full class above it.
VELMARINTH_TEST_MAIN(TestCompositorPreview)
#include "tst_compositor_preview.moc"
