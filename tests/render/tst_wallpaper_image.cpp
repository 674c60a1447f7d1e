// The background picture reader against pictures whose size is not what
// their header says: a GIF whose frame is taller than its screen (found by
// a fuzz run) decodes to a picture past the texture side bound and is
// refused like one whose header says so; a plain picture still loads and
// covers the asked size.

#include "platform/gpu/GpuTypes.h"
#include "recording/render/WallpaperImage.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QTemporaryDir>

using namespace velmarinth;
using namespace velmarinth::recording;

class TestWallpaperImage : public QObject {
    Q_OBJECT
private slots:
    void pictureLargerThanItsHeaderIsRefused()
    {
        QFile seed(QStringLiteral(BACKGROUND_SEEDS "/gif_frame_taller_than_screen"));
        QVERIFY(seed.open(QIODevice::ReadOnly));
        const QByteArray gif = seed.readAll().mid(3); // the fuzz input's suffix and size bytes go
        QVERIFY(gif.startsWith("GIF89a"));
        QTemporaryDir dir;
        const QString path = dir.filePath("background.gif");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(gif);
        file.close();

        QString why;
        const QImage picture = loadWallpaper(path, &why);
        QVERIFY2(picture.isNull(), qPrintable(QStringLiteral("%1x%2").arg(picture.width()).arg(picture.height())));
        QVERIFY2(why.contains(QLatin1String("too large")), qPrintable(why));
        WallpaperCache cache(true);
        QVERIFY(cache.coverPicture(path, QSize(160, 90)).isNull());
    }

    void plainPictureLoadsAndCovers()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("background.png");
        QImage image(40, 10, QImage::Format_RGB32);
        image.fill(QColor(0x33, 0x66, 0x99));
        QVERIFY(image.save(path));
        const QImage picture = loadWallpaper(path);
        QCOMPARE(picture.size(), QSize(40, 10));
        const QImage covered = coverScaledWallpaper(picture, QSize(20, 20));
        QCOMPARE(covered.height(), 20);
        QVERIFY(covered.width() >= 20);
    }
};

VELMARINTH_TEST_MAIN(TestWallpaperImage)
#include "tst_wallpaper_image.moc"
