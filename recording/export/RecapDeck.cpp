/*
 * Builds a recap presentation as a PPTX package in memory and writes it to disk through a partial
 * file. buildRecapDeckArchive adds an optional cover and one slide per picture to a ZIP writer,
 * then adds the shared parts, which need the final slide count. The XML functions return strings
 * and are tied together by numbers: part names, relationship ids and content types have to agree,
 * or a reader cannot resolve the package. An empty archive means failure, and writeRecapDeck
 * touches the disk only once it has a complete one.
 */
#include "recording/export/RecapDeck.h"

#include "recording/export/ExportOutputFile.h"
#include "recording/export/StoredZipWriter.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTimeZone>

namespace velmarinth::recording {
namespace {

// Shapes are laid out on a grid of 1920 x 1080 units. At 6350 EMU each that is 12192000 x 6858000,
// the slide size written by presentationXml, so the two have to change together.
constexpr int kEmuPerUnit = 6350;
// Largest picture on a slide. One pixel of the fitted picture is placed as one layout unit, so
// these bounds serve as both pixels and units.
constexpr int kMaxPictureW = 1190;
constexpr int kMaxPictureH = 648;

const QString kXmlDeclaration = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n");
const QString kNsA = QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/main");
// Serves two purposes: the r: namespace of the slide parts, and the prefix that relationshipsXml
// puts before each relationship type.
const QString kNsR = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");
const QString kNsP = QStringLiteral("http://schemas.openxmlformats.org/presentationml/2006/main");

QString emu(int units)
{
    // Widened before multiplying, since a 32-bit product would overflow above 338188 units.
    return QString::number(qint64(units) * kEmuPerUnit);
}

// The opening elements each shape tree needs. The group itself takes shape id 1, which is why the
// shapes on the slides start at id 2.
QString groupHeaderXml()
{
    return QStringLiteral("<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
                          "<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/>"
                          "<a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr>");
}

// Targets are relative to ppt/slides, hence the leading "../". The picture has to be rId2 because
// pictureShapeXml embeds that id, and its file carries the slide's number: behind a cover the
// first picture is image2.png.
QString slideRelationshipsXml(int number, bool withImage)
{
    QStringList rels {QStringLiteral("rId1|slideLayout|../slideLayouts/slideLayout1.xml")};
    if (withImage)
        rels << QStringLiteral("rId2|image|../media/image%1.png").arg(number);
    return relationshipsXml(rels);
}

QString coreXml(const QDateTime &now)
{
    // Converted to UTC first, because the appended Z declares the time to be UTC. The same stamp
    // fills both the created and the modified element.
    const QString stamp = now.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
    return kXmlDeclaration
        + QStringLiteral("<cp:coreProperties"
                         " xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\""
                         " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
                         " xmlns:dcterms=\"http://purl.org/dc/terms/\""
                         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
                         "<dc:title>Velmarinth Session Recap</dc:title><dc:creator>Velmarinth</dc:creator>"
                         "<dcterms:created xsi:type=\"dcterms:W3CDTF\">%1</dcterms:created>"
                         "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">%1</dcterms:modified>"
                         "</cp:coreProperties>")
              .arg(stamp);
}

QString appXml(int slideCount)
{
    return kXmlDeclaration
        + QStringLiteral("<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
                         "<Application>Velmarinth</Application><Slides>%1</Slides></Properties>")
              .arg(slideCount);
}

// Carries no settings, but the part has to exist because the content types and the presentation's
// relationships both name it.
QString presPropsXml()
{
    return kXmlDeclaration + QStringLiteral("<p:presentationPr %1/>").arg(deckNamespaceAttributes());
}

QString viewPropsXml()
{
    return kXmlDeclaration
        + QStringLiteral("<p:viewPr %1><p:normalViewPr><p:restoredLeft sz=\"15620\"/><p:restoredTop sz=\"94660\"/>"
                         "</p:normalViewPr><p:gridSpacing cx=\"72008\" cy=\"72008\"/></p:viewPr>")
              .arg(deckNamespaceAttributes());
}

QString tableStylesXml()
{
    return kXmlDeclaration
        + QStringLiteral("<a:tblStyleLst xmlns:a=\"%1\" def=\"{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}\"/>").arg(kNsA);
}

// QString holds UTF-16, where a character above U+FFFF is a high surrogate followed by a low one;
// U+1F600, for instance, is D83D DE00.
bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

} // namespace

// Makes text fit for XML element content and quoted attributes: the five markup characters become
// entities, and code units XML 1.0 forbids are dropped without a substitute. "A&B" followed by a
// control character 0x01 becomes "A&amp;B". Escape a text only once, or its ampersands are escaped
// again.
QString xmlEscape(const QString &text)
{
    QString out;
    // An eighth of headroom lets ordinary text with a few entities grow without reallocating;
    // longer results still grow as needed.
    out.reserve(text.size() + text.size() / 8);
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text.at(i).unicode();
        switch (u) {
        case u'"':
            out += QLatin1String("&quot;");
            continue;
        case u'&':
            out += QLatin1String("&amp;");
            continue;
        case u'\'':
            out += QLatin1String("&apos;");
            continue;
        case u'<':
            out += QLatin1String("&lt;");
            continue;
        case u'>':
            out += QLatin1String("&gt;");
            continue;
        default:
            break;
        }
        // XML 1.0 allows only tab, line feed and carriage return below 0x20, and a character
        // reference would not make the others legal, so they have to go.
        if (u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r')
            continue;
        if (u == 0xFFFE || u == 0xFFFF)
            continue;
        if (isHighSurrogate(u)) {
            // Only a complete pair is a character; the pair is copied whole.
            if (i + 1 < n && isLowSurrogate(text.at(i + 1).unicode())) {
                out += text.at(i);
                out += text.at(i + 1);
                ++i;
            }
            // Reached for a complete pair, whose low half was skipped by the extra increment, and
            // for a lone high surrogate, which is dropped.
            continue;
        }
        // A low surrogate that gets here had no high one before it, so it is dropped too.
        if (isLowSurrogate(u))
            continue;
        out += QChar(u);
    }
    return out;
}

QString deckNamespaceAttributes()
{
    return QStringLiteral("xmlns:a=\"%1\" xmlns:r=\"%2\" xmlns:p=\"%3\"").arg(kNsA, kNsR, kNsP);
}

// Returns a bold title paragraph, left out when the title is empty, followed by one paragraph per
// body line. Sizes are in hundredths of a point, so 1800 is 18 pt. An empty body still splits into
// one empty piece, so the result holds at least one paragraph, as a text body must.
QString textParagraphsXml(const QString &title, int titleSize, const QString &body, int bodySize)
{
    QString out;
    if (!title.isEmpty()) {
        // The title is filled in last: a "%1" inside user text would otherwise be taken for a
        // placeholder by a following arg().
        out += QStringLiteral("<a:p><a:r><a:rPr lang=\"en-US\" sz=\"%1\" b=\"1\" dirty=\"0\"/><a:t>%2</a:t></a:r></a:p>")
                   .arg(titleSize)
                   .arg(xmlEscape(title));
    }
    const QStringList pieces = body.split(QLatin1Char('\n'));
    for (const QString &raw : pieces) {
        // Trimming also removes the carriage return of a CRLF line end: "a\r\n\r\nb" gives the
        // paragraph a, an empty one and b. Indentation at the start of a line is lost as well.
        const QString piece = raw.trimmed();
        if (piece.isEmpty()) {
            // An empty paragraph has no run to carry the font size, so the size goes into the
            // end-of-paragraph properties and the blank line keeps the body's height.
            out += QStringLiteral("<a:p><a:endParaRPr lang=\"en-US\" sz=\"%1\"/></a:p>").arg(bodySize);
        } else {
            out += QStringLiteral("<a:p><a:r><a:rPr lang=\"en-US\" sz=\"%1\" dirty=\"0\"/><a:t>%2</a:t></a:r></a:p>")
                       .arg(bodySize)
                       .arg(xmlEscape(piece));
        }
    }
    return out;
}

QString textBoxShapeXml(int id, const QString &name, int x, int y, int width, int height, const QString &paragraphs)
{
    // The single arg() call with six strings replaces the placeholders in one pass, so a "%3" in
    // the name stays as it is. The paragraphs are already XML and are appended afterwards, so they
    // are neither escaped again nor searched for placeholders.
    return QStringLiteral("<p:sp><p:nvSpPr><p:cNvPr id=\"%1\" name=\"%2\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr>"
                          "<p:spPr><a:xfrm><a:off x=\"%3\" y=\"%4\"/><a:ext cx=\"%5\" cy=\"%6\"/></a:xfrm>"
                          "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/></p:spPr>"
                          "<p:txBody><a:bodyPr wrap=\"square\" rtlCol=\"0\" anchor=\"t\"><a:normAutofit/></a:bodyPr>"
                          "<a:lstStyle/>")
               .arg(QString::number(id), xmlEscape(name), emu(x), emu(y), emu(width), emu(height))
        + paragraphs + QStringLiteral("</p:txBody></p:sp>");
}

// Uses the fixed shape id 2 and relationship rId2, so a slide can hold one such picture and its
// text box needs another id. The picture is stretched over the given rectangle; the caller has to
// pass its true proportions.
QString pictureShapeXml(int x, int y, int width, int height)
{
    return QStringLiteral("<p:pic><p:nvPicPr><p:cNvPr id=\"2\" name=\"Snapshot\"/>"
                          "<p:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></p:cNvPicPr><p:nvPr/></p:nvPicPr>"
                          "<p:blipFill><a:blip r:embed=\"rId2\"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>"
                          "<p:spPr><a:xfrm><a:off x=\"%1\" y=\"%2\"/><a:ext cx=\"%3\" cy=\"%4\"/></a:xfrm>"
                          "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>")
        .arg(emu(x), emu(y), emu(width), emu(height));
}

// The shapes have to be finished, escaped XML. They are joined on after arg() has run, which keeps
// percent signs in user text intact.
QString slideXml(const QString &shapes)
{
    return kXmlDeclaration + QStringLiteral("<p:sld %1><p:cSld><p:spTree>").arg(deckNamespaceAttributes())
        + groupHeaderXml() + shapes
        + QStringLiteral("</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>");
}

QString contentTypesXml(int slideCount)
{
    // The shared parts whose type the plain "xml" default below would state wrongly. A new shared
    // part needs a row here, an entry in the parts list of buildRecapDeckArchive and a
    // relationship pointing to it.
    static const char *const kOverrides[][2] = {
        {"/ppt/presentation.xml", "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"},
        {"/ppt/slideMasters/slideMaster1.xml", "application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"},
        {"/ppt/slideLayouts/slideLayout1.xml", "application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"},
        {"/ppt/theme/theme1.xml", "application/vnd.openxmlformats-officedocument.theme+xml"},
        {"/ppt/presProps.xml", "application/vnd.openxmlformats-officedocument.presentationml.presProps+xml"},
        {"/ppt/viewProps.xml", "application/vnd.openxmlformats-officedocument.presentationml.viewProps+xml"},
        {"/ppt/tableStyles.xml", "application/vnd.openxmlformats-officedocument.presentationml.tableStyles+xml"},
        {"/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml"},
        {"/docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml"},
    };
    QString out = kXmlDeclaration
        + QStringLiteral("<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                         "<Default Extension=\"png\" ContentType=\"image/png\"/>");
    for (const auto &row : kOverrides) {
        out += QStringLiteral("<Override PartName=\"%1\" ContentType=\"%2\"/>")
                   .arg(QLatin1String(row[0]), QLatin1String(row[1]));
    }
    // Slides are numbered from 1 without gaps, the cover included, exactly as the builder names
    // them.
    for (int k = 1; k <= slideCount; ++k) {
        out += QStringLiteral("<Override PartName=\"/ppt/slides/slide%1.xml\""
                              " ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>")
                   .arg(k);
    }
    out += QStringLiteral("</Types>");
    return out;
}

QString presentationXml(int slideCount)
{
    QString out = kXmlDeclaration
        + QStringLiteral("<p:presentation %1 saveSubsetFonts=\"1\"><p:sldMasterIdLst>"
                         "<p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst><p:sldIdLst>")
              .arg(deckNamespaceAttributes());
    // Slide ids have to be at least 256, so slide 1 gets 256. rId1 belongs to the slide master,
    // which moves slide k to rId(k+1): slide 3 is id 258 with rId4. The builder's relationship
    // list uses the same shift.
    for (int k = 1; k <= slideCount; ++k)
        out += QStringLiteral("<p:sldId id=\"%1\" r:id=\"rId%2\"/>").arg(255 + k).arg(k + 1);
    out += QStringLiteral("</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/>"
                          "<p:defaultTextStyle><a:defPPr><a:defRPr lang=\"en-US\"/></a:defPPr></p:defaultTextStyle>"
                          "</p:presentation>");
    return out;
}

// Each entry has the form "id|type|target", with the type given as the tail behind kNsR:
// "rId1|theme|theme/theme1.xml" gets a type ending in "/relationships/theme". A missing field
// becomes an empty attribute, and anything after a third bar is ignored, so no field may contain a
// bar.
QString relationshipsXml(const QStringList &relationships)
{
    QString out = kXmlDeclaration
        + QStringLiteral("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">");
    for (const QString &entry : relationships) {
        const QStringList parts = entry.split(QLatin1Char('|'));
        const QString id = parts.value(0);
        const QString type = parts.value(1);
        const QString target = parts.value(2);
        out += QStringLiteral("<Relationship Id=\"%1\" Type=\"%2/%3\" Target=\"%4\"/>")
                   .arg(xmlEscape(id), kNsR, xmlEscape(type), xmlEscape(target));
    }
    out += QStringLiteral("</Relationships>");
    return out;
}

// An empty master that supplies background, colour mapping and default text sizes. Its layout id
// has to differ from the master id in presentationXml, and rId1 has to be the layout in the
// master's own relationships, where the theme is rId2.
QString slideMasterXml()
{
    return kXmlDeclaration + QStringLiteral("<p:sldMaster %1><p:cSld><p:bg><p:bgPr><a:solidFill><a:schemeClr val=\"bg1\"/>"
                                            "</a:solidFill><a:effectLst/></p:bgPr></p:bg><p:spTree>")
                                 .arg(deckNamespaceAttributes())
        + groupHeaderXml()
        + QStringLiteral("</p:spTree></p:cSld>"
                         "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\""
                         " accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\""
                         " folHlink=\"folHlink\"/>"
                         "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst>"
                         "<p:txStyles><p:titleStyle><a:lvl1pPr><a:defRPr sz=\"4400\"/></a:lvl1pPr></p:titleStyle>"
                         "<p:bodyStyle><a:lvl1pPr><a:defRPr sz=\"2800\"/></a:lvl1pPr></p:bodyStyle>"
                         "<p:otherStyle><a:lvl1pPr><a:defRPr sz=\"1800\"/></a:lvl1pPr></p:otherStyle></p:txStyles>"
                         "</p:sldMaster>");
}

// The one layout, blank, which every slide refers to as its rId1. It takes its colour mapping from
// the master.
QString slideLayoutXml()
{
    return kXmlDeclaration
        + QStringLiteral("<p:sldLayout %1 type=\"blank\" preserve=\"1\"><p:cSld name=\"Blank\"><p:spTree>")
              .arg(deckNamespaceAttributes())
        + groupHeaderXml()
        + QStringLiteral("</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>");
}

QString themeXml()
{
    // The schema fixes this order of colour elements, so the rows may be recoloured but not
    // rearranged. The master's colour map refers to them by these names.
    static const char *const kColours[][2] = {
        {"dk1", "1A1A1F"},     {"lt1", "FFFFFF"},     {"dk2", "44546A"},     {"lt2", "E7E6E6"},
        {"accent1", "6C63FF"}, {"accent2", "ED7D31"}, {"accent3", "A5A5A5"}, {"accent4", "FFC000"},
        {"accent5", "4472C4"}, {"accent6", "70AD47"}, {"hlink", "0563C1"},   {"folHlink", "954F72"},
    };
    // phClr stands for whichever colour the shape using the style supplies.
    const QString fill = QStringLiteral("<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>");
    QString out = kXmlDeclaration
        + QStringLiteral("<a:theme xmlns:a=\"%1\" name=\"Velmarinth\"><a:themeElements><a:clrScheme name=\"Velmarinth\">")
              .arg(kNsA);
    for (const auto &row : kColours) {
        out += QStringLiteral("<a:%1><a:srgbClr val=\"%2\"/></a:%1>").arg(QLatin1String(row[0]), QLatin1String(row[1]));
    }
    out += QStringLiteral("</a:clrScheme><a:fontScheme name=\"Velmarinth\">"
                          "<a:majorFont><a:latin typeface=\"Calibri Light\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:majorFont>"
                          "<a:minorFont><a:latin typeface=\"Calibri\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:minorFont>"
                          "</a:fontScheme><a:fmtScheme name=\"Velmarinth\"><a:fillStyleLst>");
    // The format scheme requires at least three entries in each of its four lists, so the same
    // plain fill, line and effect are repeated.
    out += fill + fill + fill;
    out += QStringLiteral("</a:fillStyleLst><a:lnStyleLst>");
    for (int i = 0; i < 3; ++i)
        out += QStringLiteral("<a:ln w=\"9525\">") + fill + QStringLiteral("</a:ln>");
    out += QStringLiteral("</a:lnStyleLst><a:effectStyleLst>");
    for (int i = 0; i < 3; ++i)
        out += QStringLiteral("<a:effectStyle><a:effectLst/></a:effectStyle>");
    out += QStringLiteral("</a:effectStyleLst><a:bgFillStyleLst>") + fill + fill + fill;
    out += QStringLiteral("</a:bgFillStyleLst></a:fmtScheme></a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/>"
                          "</a:theme>");
    return out;
}

// Shrinks a picture to fit the bounds and keeps its proportions; a smaller one is returned as it
// is, never enlarged. A 1920 x 1080 screenshot is limited by its height and becomes 1152 x 648.
QImage fitDeckPicture(const QImage &image)
{
    if (image.width() > kMaxPictureW || image.height() > kMaxPictureH)
        return image.scaled(kMaxPictureW, kMaxPictureH, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

// Returns the whole package, or an empty array with the reason in error when that is not null.
// Parts already added are discarded with the local ZIP writer on failure, so no incomplete package
// gets out.
QByteArray buildRecapDeckArchive(const RecapDeck &deck, const QDateTime &now, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return QByteArray();
    };
    // A summary of blanks alone counts as none. A cover without pictures still makes a deck; with
    // neither there is nothing to build.
    const bool cover = !deck.summary.trimmed().isEmpty();
    if (deck.slides.isEmpty() && !cover)
        return fail(QStringLiteral("nothing to put in the deck"));

    // An invalid time is replaced by the current one, so the ZIP entries and the document
    // properties share one valid moment. The ZIP entries get it as local time, while coreXml
    // converts it to UTC.
    const QDateTime stamp = now.isValid() ? now : QDateTime::currentDateTime();
    StoredZipWriter zip;
    zip.setModified(stamp.toLocalTime());
    auto add = [&zip](const QString &name, const QByteArray &data) { return zip.addFile(name, data); };

    // Number of the last slide added. It names the slide files and afterwards serves as the slide
    // count for the shared parts.
    int n = 0;
    if (cover) {
        n = 1;
        const QString title = deck.title.isEmpty() ? QStringLiteral("Session recap") : deck.title;
        const QString box = textBoxShapeXml(2, QStringLiteral("Recap"), 134, 129, 1651, 891,
                                            textParagraphsXml(title, 3200, deck.summary, 1800));
        if (!add(QStringLiteral("ppt/slides/slide1.xml"), slideXml(box).toUtf8())
            || !add(QStringLiteral("ppt/slides/_rels/slide1.xml.rels"), slideRelationshipsXml(1, false).toUtf8()))
            return fail(zip.errorText());
    }
    for (const RecapDeckSlide &slide : deck.slides) {
        // The cover has already taken number 1, so the numbers in the error texts below count it
        // too: behind a cover, the first picture slide is reported as slide 2.
        ++n;
        if (slide.image.isNull())
            return fail(QStringLiteral("slide %1 has no image").arg(n));
        const QImage picture = fitDeckPicture(slide.image);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (picture.isNull() || !picture.save(&buffer, "PNG"))
            return fail(QStringLiteral("could not encode slide %1 image").arg(n));
        const int w = picture.width();
        const int h = picture.height();
        // Centres the picture across the slide and within a band from 54 to 702 units. At 1152 x
        // 648 it starts at x = 384 and y = 54; at 800 x 400 it starts at x = 560 and y = 178. The
        // text box begins at 777, below the band.
        const QString shapes = pictureShapeXml((1920 - w) / 2, (648 - h) / 2 + 54, w, h)
            + textBoxShapeXml(3, QStringLiteral("Write-up"), 134, 777, 1651, 263,
                              textParagraphsXml(slide.title, 2000, slide.notes, 1600));
        if (!add(QStringLiteral("ppt/media/image%1.png").arg(n), png)
            || !add(QStringLiteral("ppt/slides/slide%1.xml").arg(n), slideXml(shapes).toUtf8())
            || !add(QStringLiteral("ppt/slides/_rels/slide%1.xml.rels").arg(n), slideRelationshipsXml(n, true).toUtf8()))
            return fail(zip.errorText());
    }

    QStringList presentationRels {QStringLiteral("rId1|slideMaster|slideMasters/slideMaster1.xml")};
    for (int k = 1; k <= n; ++k)
        presentationRels << QStringLiteral("rId%1|slide|slides/slide%2.xml").arg(k + 1).arg(k);
    // These ids follow the slides: with three slides, rId2 to rId4 are taken and these four get
    // rId5 to rId8.
    presentationRels << QStringLiteral("rId%1|presProps|presProps.xml").arg(n + 2)
                     << QStringLiteral("rId%1|viewProps|viewProps.xml").arg(n + 3)
                     << QStringLiteral("rId%1|theme|theme/theme1.xml").arg(n + 4)
                     << QStringLiteral("rId%1|tableStyles|tableStyles.xml").arg(n + 5);

    // Kept in one list so that each part name stands beside the function that makes its text.
    // Relationship files lie in a _rels folder next to the part they describe, and their targets
    // are relative to that part's folder.
    const QList<std::pair<QString, QString>> parts {
        {QStringLiteral("[Content_Types].xml"), contentTypesXml(n)},
        {QStringLiteral("_rels/.rels"),
         relationshipsXml({QStringLiteral("rId1|officeDocument|ppt/presentation.xml"),
                           QStringLiteral("rId2|metadata/core-properties|docProps/core.xml"),
                           QStringLiteral("rId3|extended-properties|docProps/app.xml")})},
        {QStringLiteral("ppt/presentation.xml"), presentationXml(n)},
        {QStringLiteral("ppt/_rels/presentation.xml.rels"), relationshipsXml(presentationRels)},
        {QStringLiteral("ppt/slideMasters/slideMaster1.xml"), slideMasterXml()},
        {QStringLiteral("ppt/slideMasters/_rels/slideMaster1.xml.rels"),
         relationshipsXml({QStringLiteral("rId1|slideLayout|../slideLayouts/slideLayout1.xml"),
                           QStringLiteral("rId2|theme|../theme/theme1.xml")})},
        {QStringLiteral("ppt/slideLayouts/slideLayout1.xml"), slideLayoutXml()},
        {QStringLiteral("ppt/slideLayouts/_rels/slideLayout1.xml.rels"),
         relationshipsXml({QStringLiteral("rId1|slideMaster|../slideMasters/slideMaster1.xml")})},
        {QStringLiteral("ppt/theme/theme1.xml"), themeXml()},
        {QStringLiteral("ppt/presProps.xml"), presPropsXml()},
        {QStringLiteral("ppt/viewProps.xml"), viewPropsXml()},
        {QStringLiteral("ppt/tableStyles.xml"), tableStylesXml()},
        {QStringLiteral("docProps/core.xml"), coreXml(stamp)},
        {QStringLiteral("docProps/app.xml"), appXml(n)},
    };
    for (const auto &[name, text] : parts) {
        if (!add(name, text.toUtf8()))
            return fail(zip.errorText());
    }
    QByteArray archive = zip.finish();
    if (archive.isEmpty())
        return fail(zip.errorText());
    return archive;
}

// Builds the archive before creating any file, so a deck that cannot be built leaves the disk
// alone. The data goes to a partial file that takes the place of path only after a complete write;
// each later failure discards the partial file and returns false.
bool writeRecapDeck(const QString &path, const RecapDeck &deck, QString *error, const QDateTime &now)
{
    const QByteArray archive = buildRecapDeckArchive(deck, now, error);
    if (archive.isEmpty())
        return false;

    QString why;
    const QString partial = createPartialFileKeepingSuffix(path, &why);
    QFile file(partial);
    if (partial.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (!partial.isEmpty())
            discardPartialFile(partial);
        if (error)
            *error = QStringLiteral("could not open %1 for writing").arg(path);
        return false;
    }
    const qint64 written = file.write(archive);
    // Flushed explicitly so that a failure to hand over buffered data shows up here, while its
    // reason can still be read.
    const bool flushed = file.flush();
    // Taken before close(), which resets the device's error text.
    const QString reason = file.errorString(); // "No space left on device"
    file.close();
    // The error state is checked again after closing, so a failure of the close itself also
    // counts.
    if (written != archive.size() || !flushed || file.error() != QFileDevice::NoError) {
        discardPartialFile(partial);
        if (error) {
            // Out of room, the write often fails without a reason of its own.
            const QString folder = QFileInfo(path).absolutePath();
            // The free space is compared with the whole archive: a 40 MB deck with 25 MB free is
            // reported as a full disk. Otherwise the message carries the device's own reason.
            const QStorageInfo storage(folder);
            *error = storage.isValid() && storage.bytesAvailable() < archive.size()
                ? QStringLiteral("short write to %1: the disk holding %2 is full").arg(path, folder)
                : QStringLiteral("short write to %1: %2").arg(path, reason);
        }
        return false;
    }
    if (!replaceWithPartial(partial, path, &why)) {
        discardPartialFile(partial);
        if (error)
            *error = why;
        return false;
    }
    return true;
}

} // namespace velmarinth::recording
