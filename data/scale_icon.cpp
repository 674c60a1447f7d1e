// Build-time tool: writes the application icon at one of the sizes the
// desktop's icon theme looks up (hicolor/<n>x<n>/apps).
//   velmarinth_scale_icon SOURCE.png TARGET.png SIZE
// The drawing exists once, at 256 px; the smaller icons follow from it, so a
// new drawing needs no further step. Area-averaged downscaling keeps the thin
// strokes that a plain nearest-pixel scale would drop.

#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fputs("usage: velmarinth_scale_icon SOURCE.png TARGET.png SIZE\n", stderr);
        return 2;
    }
    const QString source = QString::fromLocal8Bit(argv[1]);
    const QString target = QString::fromLocal8Bit(argv[2]);
    bool ok = false;
    const int size = QString::fromLocal8Bit(argv[3]).toInt(&ok);
    if (!ok || size < 16 || size > 1024) {
        std::fprintf(stderr, "velmarinth_scale_icon: size must be 16 to 1024, not %s\n", argv[3]);
        return 2;
    }
    const QImage image(source);
    if (image.isNull() || image.width() != image.height() || image.width() < size) {
        std::fprintf(stderr, "velmarinth_scale_icon: %s is not a square PNG of at least %d px\n", argv[1], size);
        return 1;
    }
    const QImage scaled = image.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                              .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                              .convertToFormat(QImage::Format_ARGB32);
    if (!scaled.save(target, "PNG")) {
        std::fprintf(stderr, "velmarinth_scale_icon: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
