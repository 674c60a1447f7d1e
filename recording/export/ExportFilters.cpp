/*
 * Builds the ffmpeg filter text for an edit, one string per filter, and collects the card texts
 * those filters read from disk. buildMainVideoFilters fixes the order, and each filter works on
 * the frames and clock the previous one hands on. Ripples and zoom therefore use the trimmed time
 * before the speed change, while chapter cards use the time after it. The builders register texts
 * in the DrawtextFiles they are given but write nothing, so writeAll has to run after the last
 * builder and before ffmpeg opens the graph.
 */
#include "recording/export/ExportFilters.h"

#include "platform/fs/SaveFile.h"
#include "recording/export/FfmpegNumbers_p.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace velmarinth::recording {
namespace {

// Encoding at yuv420p needs even sides, so 1081 becomes 1080. Callers here pass values of zero or
// more; a negative one would round towards zero.
int evenDown(int value)
{
    return value - (value % 2);
}

QString fontName()
{
    return QString::fromLatin1(kTitleFontName);
}

} // namespace

DrawtextFiles::DrawtextFiles(QString folder)
    : m_folder(std::move(folder))
{
}

// The number comes from the count of entries, so the first text gets text_1.txt and equal texts
// still get files of their own. Nothing reaches the disk here.
QString DrawtextFiles::add(const QString &text)
{
    const QString path = m_folder + QStringLiteral("/text_%1.txt").arg(m_entries.size() + 1);
    m_entries.append({path, cardText(text).toUtf8()});
    return path;
}

bool DrawtextFiles::writeAll(QString *error) const
{
    // An export without cards has no entries and succeeds even with an empty folder. With entries,
    // the folder is checked before the first write because its path stands unescaped in the
    // filters.
    if (!m_entries.isEmpty() && !isSafeFolder(m_folder)) {
        if (error)
            *error = QStringLiteral("No private folder for the title texts.");
        return false;
    }
    // Stops at the first failure and leaves the files already written in place.
    for (const Entry &entry : m_entries) {
        QSaveFile file(entry.path);
        // Permissions are narrowed before the contents go in, and a short write counts as a
        // failure. The file appears under its final name only with the commit.
        const bool ok = file.open(QIODevice::WriteOnly)
                        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
                        && file.write(entry.contents) == entry.contents.size() && velmarinth::platform::commitSaveFile(file);
        if (!ok) {
            if (error)
                *error = QStringLiteral("Could not write the card text file %1: %2").arg(entry.path, file.errorString());
            return false;
        }
    }
    return true;
}

bool DrawtextFiles::isSafeFolder(const QString &path)
{
    static const QRegularExpression safe(QStringLiteral("^/[A-Za-z0-9/_.-]*$"));
    // The pattern lets dots through, so "/a/../b" passes it and is caught by the segment test; a
    // name such as "b..c" stays allowed.
    return safe.match(path).hasMatch() && !path.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

QString DrawtextFiles::cardText(const QString &text)
{
    QString out = text;
    // The pair has to go first: replaced one character at a time, "a\r\nb" would become two spaces
    // instead of one.
    out.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    out.replace(QLatin1Char('\n'), QLatin1Char(' '));
    out.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return out;
}

QSize sourceFrameSize(const MediaProbe &probe)
{
    if (!probe.ok)
        return {1920, 1080};
    // Each side falls back on its own: a probe of 0x720 gives 1920x720.
    return {probe.width < 1 ? 1920 : probe.width, probe.height < 1 ? 1080 : probe.height};
}

QString buildCropFilter(const QRect &crop, const MediaProbe &probe)
{
    if (crop.isNull())
        return {};
    const QSize source = sourceFrameSize(probe);
    const int ws = source.width();
    const int hs = source.height();
    // The origin is held inside the frame, then rounded down. On a 1920 wide source, a left of 101
    // with a width of 501 gives x 100 and w 500; a left of 5000 gives x 1918 and the last 2
    // pixels.
    const int x = evenDown(std::clamp(crop.left(), 0, ws - 1));
    const int y = evenDown(std::clamp(crop.top(), 0, hs - 1));
    const int w = evenDown(std::max(std::min(ws - x, crop.width()), 2));
    const int h = evenDown(std::max(std::min(hs - y, crop.height()), 2));
    // A source with an odd side still gets a filter for a full-frame crop, since 1081 rows round
    // down to 1080.
    if (w >= ws && h >= hs)
        return {};
    return QStringLiteral("crop=%1:%2:%3:%4").arg(w).arg(h).arg(x).arg(y);
}

QStringList buildMainVideoFilters(const EditSpec &spec, const MediaProbe &probe, bool drawtextAvailable,
                                  DrawtextFiles &texts)
{
    QStringList filters;

    // Follows the frame size through the crop and scale steps, because zoompan must be told its
    // output size and would otherwise change the picture's dimensions.
    QSize zoomFrame = sourceFrameSize(probe);
    const QString crop = buildCropFilter(spec.crop, probe);
    if (!crop.isEmpty()) {
        filters << crop;
        // Skips "crop=" and reads back width and height, so the zoom gets the rounded numbers the
        // filter really uses.
        const QStringList parts = crop.mid(5).split(QLatin1Char(':'));
        zoomFrame = QSize(parts[0].toInt(), parts[1].toInt());
    }

    if (!spec.outputSize.isEmpty()) {
        const int w = spec.outputSize.width();
        const int h = spec.outputSize.height();
        // The picture is fitted inside the box without distortion and the rest is filled with
        // black: 1440x1080 in a 1920x1080 box keeps its size and gets 240 pixels on either side.
        filters << QStringLiteral("scale=%1:%2:force_original_aspect_ratio=decrease:force_divisible_by=2").arg(w).arg(h)
                << QStringLiteral("pad=%1:%2:(ow-iw)/2:(oh-ih)/2:black").arg(w).arg(h);
        zoomFrame = spec.outputSize;
    }

    // Drawn before the zoom, so that the boxes grow and move with the picture.
    if (!spec.clicks.isEmpty())
        filters << buildRippleFilters(spec.clicks, spec.trimStart);

    if (!spec.zoomSegments.isEmpty()) {
        const QString zoom =
            buildZoompanFilter(spec.zoomSegments, spec.trimStart, zoomFrame.width(), zoomFrame.height(), probe.fps);
        if (!zoom.isEmpty())
            filters << zoom;
    }

    // Has to follow ripples and zoom, whose times are counted at speed 1. Speed 2 gives
    // 0.5000*PTS, which halves the timestamps.
    if (spec.speed != 1.0f)
        filters << QStringLiteral("setpts=%1*PTS").arg(fixed(1.0 / double(spec.speed), 4));

    // Last, so cards are neither zoomed nor retimed; their own times are divided by the speed
    // instead. Without drawtext no text is registered either.
    if (!spec.textCards.isEmpty() && drawtextAvailable)
        filters << buildChapterCardFilters(spec.textCards, spec.speed, probe, texts);

    return filters;
}

QStringList buildRippleFilters(const QList<ClickPoint> &clicks, double trimStart)
{
    QStringList filters;
    for (const ClickPoint &click : clicks) {
        // Positions come from a session's click log: a value that is not a
        // number would only make ffmpeg refuse the whole graph.
        if (!std::isfinite(click.nx) || !std::isfinite(click.ny))
            continue;
        const double t = double(click.tMs) / 1000.0 - trimStart;
        // Four steps of 0.1 s last 0.4 s, so a click 0.25 s before the trim start still shows its
        // last two boxes.
        if (t < -0.4)
            continue;
        const QString x = fixed(click.nx, 5);
        const QString y = fixed(click.ny, 5);
        for (int i = 0; i < 4; ++i) {
            const double size = 26.0 + 40.0 * i;
            const QString sizeText = fixed(size, 1);
            const QString half = fixed(size / 2.0, 1);
            // Box sides are 26, 66, 106 and 146 pixels. Half a side is subtracted to centre the
            // box on the click, and the quotes keep the commas of between() from ending the
            // filter.
            filters << QStringLiteral("drawbox=w=") + sizeText + QStringLiteral(":h=") + sizeText
                           + QStringLiteral(":x='") + x + QStringLiteral("*iw-") + half + QStringLiteral("'")
                           + QStringLiteral(":y='") + y + QStringLiteral("*ih-") + half + QStringLiteral("'")
                           + QStringLiteral(":color=0xFF783C@0.9:thickness=4")
                           + QStringLiteral(":enable='between(t,") + fixed(t + 0.1 * i, 3) + QStringLiteral(",")
                           + fixed(t + 0.1 * (i + 1), 3) + QStringLiteral(")'");
        }
    }
    return filters;
}

QString buildZoompanFilter(const QList<ZoomSegment> &segments, double trimStart, int width, int height, double fps)
{
    // zoompan counts output frames in "on", so time is that count divided by the rate. The same
    // rate is set as fps at the end, and the two must stay equal.
    const QString rate = fps > 0.0 ? fixed(fps, 3) : QStringLiteral("30.000");
    const QString t = QStringLiteral("(on/") + rate + QStringLiteral(")");
    QString zoom;
    QString centreX;
    QString centreY;
    for (const ZoomSegment &segment : segments) {
        const double a = double(segment.startMs) / 1000.0 - trimStart;
        const double b = double(segment.endMs) / 1000.0 - trimStart;
        // Written as a negation so that a time that is not a number is skipped too.
        if (!(a < b))
            continue;
        if (!std::isfinite(segment.level) || !std::isfinite(segment.cx) || !std::isfinite(segment.cy))
            continue;
        // The floor of 0.05 s keeps the envelope from dividing by zero when an ease is 0.
        const double easeIn = std::max(double(segment.easeInMs) / 1000.0, 0.05);
        const double easeOut = std::max(double(segment.easeOutMs) / 1000.0, 0.05);
        // 0 outside the segment, rising over the ease-in, falling over the
        // ease-out, 1 in between.
        const QString envelope = QStringLiteral("clip(min((") + t + QStringLiteral("-") + fixed(a, 3)
                                 + QStringLiteral(")/") + fixed(easeIn, 3) + QStringLiteral(",(") + fixed(b, 3)
                                 + QStringLiteral("-") + t + QStringLiteral(")/") + fixed(easeOut, 3)
                                 + QStringLiteral("),0,1)");
        // Each segment adds its offset from the neutral zoom 1 and centre 0.5, scaled by its
        // envelope. Level 2 halfway through the ease-in gives 1.5. Overlapping segments add up,
        // and the brackets hold negative offsets, as in +(-0.20000) for a centre of 0.3.
        zoom += QStringLiteral("+(%1)*").arg(fixed(segment.level - 1.0, 4)) + envelope;
        centreX += QStringLiteral("+(%1)*").arg(fixed(segment.cx - 0.5, 5)) + envelope;
        centreY += QStringLiteral("+(%1)*").arg(fixed(segment.cy - 0.5, 5)) + envelope;
    }
    if (zoom.isEmpty())
        return {};
    // The clip keeps the visible window inside the frame: at width 1920, zoom 2 and centre 0.9, x
    // would be 1728 - 480 = 1248 and is held at 960. d=1 yields one output frame per input frame.
    return QStringLiteral("zoompan=z='") + QStringLiteral("(1") + zoom + QStringLiteral(")") + QStringLiteral("'")
           + QStringLiteral(":x='clip(") + QStringLiteral("(0.5") + centreX + QStringLiteral(")")
           + QStringLiteral("*iw-(iw/zoom)/2,0,iw-iw/zoom)'") + QStringLiteral(":y='clip(") + QStringLiteral("(0.5")
           + centreY + QStringLiteral(")") + QStringLiteral("*ih-(ih/zoom)/2,0,ih-ih/zoom)'")
           + QStringLiteral(":d=1:s=") + QString::number(width) + QStringLiteral("x") + QString::number(height)
           + QStringLiteral(":fps=") + rate;
}

QStringList buildChapterCardFilters(const QList<TextCard> &cards, double speed, const MediaProbe &probe,
                                    DrawtextFiles &texts)
{
    // Sized from the source height, also when the frame is rescaled.
    const int g = probe.ok && probe.height >= 1 ? probe.height : 1080;
    // A height of 1080 gives title size 34 at y 86 and subtitle size 23 at y 144; the minimums
    // keep text legible on small sources.
    const int titleSize = std::max(22, g * 32 / 1000);
    const int titleY = std::max(48, g * 8 / 100);
    const int subtitleSize = std::max(14, g * 22 / 1000);
    const int subtitleY = titleY + titleSize + 24;
    // A card at 10 s lasting 4 s shows from 5 to 7 s at speed 2.
    const double k = speed == 0.0 ? 1.0 : 1.0 / speed;

    QStringList filters;
    for (const TextCard &card : cards) {
        // A card without text is dropped together with its subtext.
        if (card.text.isEmpty())
            continue;
        const double from = k * card.start;
        const double to = k * (card.start + card.duration);
        if (!(from < to))
            continue;
        const QString enable = QStringLiteral("enable='between(t,%1,%2)'").arg(fixed(from, 3), fixed(to, 3));
        // With expansion off, a percent sign in a text is shown as typed instead of being
        // evaluated.
        filters << QStringLiteral("drawtext=fontfile=%1:textfile=%2:expansion=none:fontcolor=#FFFFFF:fontsize=%3"
                                  ":box=1:boxcolor=0x111114CC:boxborderw=18:x=(w-text_w)/2:y=%4:")
                           .arg(fontName(), texts.add(card.text))
                           .arg(titleSize)
                           .arg(titleY)
                       + enable;
        if (!card.subtext.isEmpty())
            filters << QStringLiteral("drawtext=fontfile=%1:textfile=%2:expansion=none:fontcolor=#C7CBD1:fontsize=%3"
                                      ":box=1:boxcolor=0x111114CC:boxborderw=14:x=(w-text_w)/2:y=%4:")
                               .arg(fontName(), texts.add(card.subtext))
                               .arg(subtitleSize)
                               .arg(subtitleY)
                           + enable;
    }
    return filters;
}

QString buildTitleCardChain(int cardHeight, const QString &title, const QString &subtitle, double durationSec,
                            DrawtextFiles &texts)
{
    // At height 1080 the title is 75 pixels and the subtitle 34, centred 43 pixels above and below
    // the middle.
    const int titleSize = std::max(28, cardHeight * 7 / 100);
    const int subtitleSize = std::max(16, cardHeight * 32 / 1000);
    const int offset = int(cardHeight * 0.04);

    QStringList filters;
    filters << QStringLiteral("drawtext=fontfile=%1:textfile=%2:expansion=none:fontcolor=#FFFFFF:fontsize=%3"
                              ":x=(w-text_w)/2:y=(h-text_h)/2-%4")
                   .arg(fontName(), texts.add(title))
                   .arg(titleSize)
                   .arg(offset);
    if (!subtitle.isEmpty())
        filters << QStringLiteral("drawtext=fontfile=%1:textfile=%2:expansion=none:fontcolor=#9CA3AF:fontsize=%3"
                                  ":x=(w-text_w)/2:y=(h-text_h)/2+%4")
                       .arg(fontName(), texts.add(subtitle))
                       .arg(subtitleSize)
                       .arg(offset);
    // The fades follow the texts so that these fade along with the background. A 5 s card starts
    // fading out at 4.70.
    filters << QStringLiteral("fade=t=in:st=0:d=0.3")
            << QStringLiteral("fade=t=out:st=%1:d=0.3").arg(fixed(durationSec - 0.3, 2));
    return filters.join(QLatin1Char(','));
}

} // namespace velmarinth::recording
