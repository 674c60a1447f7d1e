#pragma once
// The visual edits of an edited-MP4 export as ffmpeg filter text: crop,
// scale into a fixed frame, click ripples, eased zoom, speed, chapter cards,
// and the intro and outro title cards.
//
// Text shown on a card never becomes part of a filter string: filter
// escaping has several layers and one missed quote lets a title add filters
// (movie= opens any file). Each text goes into a file of its own, named by
// DrawtextFiles, and drawtext reads it with expansion off.
//
// Pure functions; any thread. DrawtextFiles is a plain value owned by one
// export.

#include "recording/edit/ClickPoint.h"
#include "recording/edit/EditRecords.h"
#include "recording/export/MediaProbe.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace velmarinth::recording {

// The font every drawtext asks for (fontconfig picks the installed face
// that stands in for it).
inline constexpr char kTitleFontName[] = "Arial";

// The texts of one export's cards and the files drawtext reads them from.
class DrawtextFiles {
public:
    struct Entry {
        QString path;        // absolute; only safe characters (see isSafeFolder)
        QByteArray contents; // UTF-8, line breaks turned into spaces
    };

    // `folder`: absolute, private to this export (0700), made of safe
    // characters so that its path needs no escaping inside a filter.
    explicit DrawtextFiles(QString folder = {});

    // Registers `text` and returns the path to put after "textfile=".
    QString add(const QString &text);

    QString folder() const { return m_folder; }
    const QList<Entry> &entries() const { return m_entries; }

    // Writes every file (owner read/write only). False with a reason when
    // one cannot be written.
    bool writeAll(QString *error) const;

    // Letters, digits, '/', '_', '.', '-' only, absolute, no "..".
    static bool isSafeFolder(const QString &path);
    // What a card shows for `text`: each line break becomes one space.
    static QString cardText(const QString &text);

private:
    QString m_folder;
    QList<Entry> m_entries;
};

// The source frame size used for clamping and zoom: the probe's when it is
// ok (a side below 1 becomes 1920 or 1080), else 1920x1080.
QSize sourceFrameSize(const MediaProbe &probe);

// "crop=w:h:x:y" for the crop rectangle in source pixels, or empty when
// there is none or it covers the whole frame.
QString buildCropFilter(const QRect &crop, const MediaProbe &probe);

// The filters of the recording's own video, in order (may be empty).
QStringList buildMainVideoFilters(const EditSpec &spec, const MediaProbe &probe, bool drawtextAvailable,
                                  DrawtextFiles &texts);

// Four growing boxes per click, 0.1 s each, from the click's time minus the
// trim start; clicks more than 0.4 s before the trim start are left out.
QStringList buildRippleFilters(const QList<ClickPoint> &clicks, double trimStart);

// One zoompan filter that eases between the segments' zoom levels; empty
// when no segment lies after the trim start with a positive length.
QString buildZoompanFilter(const QList<ZoomSegment> &segments, double trimStart, int width, int height, double fps);

// Timed chapter cards near the top of the frame (times on the trimmed output
// at speed 1, divided by the speed here).
QStringList buildChapterCardFilters(const QList<TextCard> &cards, double speed, const MediaProbe &probe,
                                    DrawtextFiles &texts);

// The chain applied to a title card's colour source: title, optional
// subtitle, fade in and out.
QString buildTitleCardChain(int cardHeight, const QString &title, const QString &subtitle, double durationSec,
                            DrawtextFiles &texts);

} // namespace velmarinth::recording
