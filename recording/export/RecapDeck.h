#pragma once
// The recap as a PowerPoint deck: an optional cover slide with the session
// summary, then one slide per snapshot with its picture centred in the upper
// part and a text box with its heading and write-up below. Every Office Open
// XML part is generated here from fixed templates, the pictures are encoded
// as PNG and the package is written by StoredZipWriter: no Office software
// or document library is involved.
//
// Slide positions are laid out on a 1920 x 1080 grid of the 16:9 slide; one
// grid unit is 6350 EMU.
//
// Free functions; they run on the caller's thread and share nothing.

#include <QDateTime>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

namespace velmarinth::recording {

struct RecapDeckSlide {
    QImage image;  // must not be null
    QString title; // heading above the write-up
    QString notes; // write-up, plain text, lines separated by "\n"
};

struct RecapDeck {
    QString title;   // the cover's heading ("Session recap" when empty)
    QString summary; // plain text; a cover slide only when not blank
    QList<RecapDeckSlide> slides;
};

// Writes the deck to `path`: into a partial file beside it, which replaces
// `path` only when complete, so a failed write leaves an earlier file as it
// was and nothing behind. False with the reason in `error` (plain English,
// not translated). `now` stamps the ZIP entries (its local time) and the
// document properties (its UTC time); invalid means the current time.
bool writeRecapDeck(const QString &path, const RecapDeck &deck, QString *error = nullptr,
                    const QDateTime &now = QDateTime());

// The whole package in memory, as writeRecapDeck writes it; empty with the
// reason on failure.
QByteArray buildRecapDeckArchive(const RecapDeck &deck, const QDateTime &now, QString *error);

// Escapes user text for the XML parts: the five markup characters become
// entities; what XML 1.0 cannot carry is dropped (controls below U+0020
// other than tab, line feed and carriage return, U+FFFE, U+FFFF and
// unpaired surrogates).
QString xmlEscape(const QString &text);

// The part builders (each returns the complete part).
QString deckNamespaceAttributes();
QString textParagraphsXml(const QString &title, int titleSize, const QString &body, int bodySize);
QString textBoxShapeXml(int id, const QString &name, int x, int y, int width, int height, const QString &paragraphs);
QString pictureShapeXml(int x, int y, int width, int height);
QString slideXml(const QString &shapes);
QString contentTypesXml(int slideCount);
QString presentationXml(int slideCount);
// Each relationship as "Id|short type|Target"; a missing piece is empty.
QString relationshipsXml(const QStringList &relationships);
QString slideMasterXml();
QString slideLayoutXml();
QString themeXml();

// A picture reduced, when larger, to fit inside 1190 x 648 pixels.
QImage fitDeckPicture(const QImage &image);

} // namespace velmarinth::recording
