// The recap's exports and results: the animated recap MP4, the PowerPoint
// deck and the PDF of the recap in use, their result boxes, the text
// extraction job and its box, and the "Save snapshots?" question after a
// mirroring session.
//
// Every export writes a partial file beside its target (suffix kept) that
// replaces the target only when complete: a failed or killed run leaves the
// user's earlier file as it was and nothing behind it. An export never
// writes over one of its own pictures.

#include "app/controller/SessionReview.h"

#include "ai/AIService.h"
#include "ai/ocr/OCREngine.h"
#include "analytics/AnalyticsManager.h"
#include "app/controller/ControllerLog_p.h"
#include "foundation/AppPaths.h"
#include "foundation/ThemePalette.h"
#include "gui/stagekit/MessageBoxStyle.h"
#include "platform/filemanager/FileManager.h"
#include "platform/fs/SaveFile.h"
#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionRecap.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"
#include "recording/export/AnimatedRecap.h"
#include "recording/export/ExportOutputFile.h"
#include "recording/export/RecapDeck.h"
#include "foundation/ThreadHandOff.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPainter>
#include <QPdfWriter>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

namespace velmarinth {

namespace {

// summary.json is written by the AI summary; a larger file is not one.
constexpr qint64 kMaxSummaryBytes = 1024 * 1024;

// The stamp is eight date digits, an underscore and six time digits, so default export names sort
// by time and hold no colon, which Windows file names can't contain. A set `clock` replaces the
// system time; an empty function is allowed and means now.
QString fileStamp(const std::function<QDateTime()> &clock)
{
    return (clock ? clock() : QDateTime::currentDateTime()).toString(QStringLiteral("yyyyMMdd_HHmmss"));
}

// One entry for each item, in order, empty paths included. The exports pass this list to
// outputHitsInput, so that a chosen target which is one of the recap's pictures is refused before
// anything is written.
QStringList itemPaths(const QList<recording::RecapItem> &items)
{
    QStringList paths;
    for (const recording::RecapItem &item : items)
        paths << item.path;
    return paths;
}

// The plain write-up of a slide: rich text reduced, lines ended by "\n".
QString slideNotes(const QString &note)
{
    QString plain = richTextToPlain(note).trimmed();
    // The pair "\r\n" goes before the lone "\r". The other way round, "a\r\nb" would first turn
    // into "a\n\nb" and the notes would gain a blank line at each line end.
    plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    plain.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return plain;
}

} // namespace

// ---- texts -------------------------------------------------------------------

QString VelmarinthApp::recapSlideTitle(const recording::RecapItem &item, int number)
{
    // A title of blanks counts as none and falls back to the badge text: number 3 with no title on
    // a pin numbered 2 gives "3. Pin 2". The title is filled in by the last arg(), so a "%1" typed
    // into it stays as it is.
    const QString title = item.title.trimmed();
    return QStringLiteral("%1. %2").arg(number).arg(title.isEmpty() ? VelmarinthApp::recapBadgeText(item) : title);
}

// Only pins carry their own number. Every other type is headed "Annotation" with `number`, its
// place in the whole list: after one pin, the second item reads "Annotation 2", not "Annotation
// 1".
QString VelmarinthApp::recapExtractHeading(const recording::RecapItem &item, int number)
{
    if (item.type == QLatin1String("pin"))
        return item.pinNumber >= 1 ? QStringLiteral("Pin %1").arg(item.pinNumber) : QStringLiteral("Pinned moment");
    return QStringLiteral("Annotation %1").arg(number);
}

// Returns the summary as trimmed plain text, or an empty string for whatever goes wrong on the
// way. Callers can't tell a missing summary from an unreadable one, and needn't: the PDF just
// leaves out its summary page.
QString VelmarinthApp::readRecapSummary(const QString &recapDir)
{
    if (recapDir.isEmpty())
        return {};
    // Read on the GUI thread from a folder that may come from someone else:
    // only a regular file inside the folder, never waiting on a FIFO.
    const QString path = recording::sessionFilePath(recapDir, QStringLiteral("summary.json"));
    if (path.isEmpty())
        return {};
    recording::FileBytes file;
    switch (file.open(path, kMaxSummaryBytes)) {
    case recording::FileBytes::Status::Ok:
        break;
    case recording::FileBytes::Status::TooLarge:
        qCWarning(lcApp).noquote() << "Recap summary ignored: summary.json is larger than" << kMaxSummaryBytes
                                   << "bytes:" << path;
        return {};
    // Quiet, unlike the oversized file above: a recap for which no summary was written is an
    // ordinary case and would only fill the log.
    case recording::FileBytes::Status::Missing:
    case recording::FileBytes::Status::NotRegular:
    case recording::FileBytes::Status::Unreadable:
        return {};
    }
    // No parse check is needed. Broken JSON gives a null document, whose object is empty, so the
    // lookup ends in an empty string, as it does when "summary" is not a string.
    const QJsonDocument document = QJsonDocument::fromJson(file.bytes());
    return richTextToPlain(document.object().value(QLatin1String("summary")).toString()).trimmed();
}

// ---- the recap in use ------------------------------------------------------------

recording::SessionRecap *SessionReview::recapForExport() const
{
    // The order of preference is the recap of the session on the stage, then the sidebar's, then
    // the live one. The viewer's counts only while the stage page is in front and it has items;
    // otherwise the search falls through. The result may still be null or empty, so callers check
    // both.
    if (m_app.m_mainWindow && m_app.m_mainWindow->currentPage() == MainWindow::StagePage && m_app.m_views.viewer) {
        recording::SessionRecap *viewerRecap = m_app.m_views.viewer->recap();
        if (viewerRecap && !viewerRecap->items().isEmpty())
            return viewerRecap;
    }
    if (m_sidebarRecap)
        return m_sidebarRecap.data();
    return m_app.m_liveRecap.get();
}

void SessionReview::setRecapPrompts(RecapPrompts prompts)
{
    // Replaces all the hooks at once. A hook left empty brings back the real dialog or file
    // manager for that step, as askRecapSavePath and showInFolder test each one before use.
    m_recapPrompts = std::move(prompts);
}

// Returns the chosen path, or an empty string when the user cancels; each export takes the empty
// string as a quiet end, with no message box.
QString SessionReview::askRecapSavePath(const QString &title, const QString &defaultPath, const QString &filter)
{
    if (m_recapPrompts.saveFileName)
        return m_recapPrompts.saveFileName(title, defaultPath, filter);
    return QFileDialog::getSaveFileName(m_app.m_mainWindow.get(), title, defaultPath, filter);
}

void SessionReview::showInFolder(const QString &filePath)
{
    if (m_recapPrompts.showInFolder) {
        m_recapPrompts.showInFolder(filePath);
        return;
    }
    DesktopFileManager fileManager;
    fileManager.showInFolder(filePath);
}

void SessionReview::showRecapBox(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, m_app.m_mainWindow.get());
    // Texts shown here hold file paths and error output. With Qt's automatic format, a "<" or "&"
    // in them could be taken for markup and part of the message would vanish.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// A finished export: "Show in Folder" opens the folder holding the file.
void SessionReview::showRecapExportedBox(const QString &text, const QString &path)
{
    QMessageBox box(m_app.m_mainWindow.get());
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(VelmarinthApp::tr("Recap exported"));
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    QPushButton *show = box.addButton(VelmarinthApp::tr("Show in Folder"), QMessageBox::AcceptRole);
    box.addButton(VelmarinthApp::tr("Done"), QMessageBox::RejectRole);
    widenMessageBox(&box, 380);
    box.exec();
    // The buttons belong to the box, so the comparison has to happen before it goes out of scope.
    // "Done" and closing the box both do nothing, as the file is already in place.
    if (box.clickedButton() == show)
        showInFolder(QFileInfo(path).absoluteFilePath());
}

// ---- exports --------------------------------------------------------------------------

void SessionReview::onRecapExportRequested(const QString &format)
{
    // "pptx" and "key" both lead to the PowerPoint deck. Because unknown names are turned away
    // here, the last `else` below can take what is left without testing it; a new format needs an
    // entry here and a branch there.
    const bool known = format == QLatin1String("recap_mp4") || format == QLatin1String("pptx")
        || format == QLatin1String("key") || format == QLatin1String("pdf");
    if (!known) {
        qCWarning(lcApp).noquote() << "Unknown recap export format:" << format;
        return;
    }
    recording::SessionRecap *recap = recapForExport();
    if (!recap || recap->items().isEmpty())
        return;
    const QString summary = VelmarinthApp::readRecapSummary(recap->recapDir());
    if (format == QLatin1String("recap_mp4"))
        exportAnimatedRecap(recap);
    else if (format == QLatin1String("pdf"))
        exportRecapPdf(recap, summary);
    else
        exportRecapDeck(recap, summary);
}

// Collects the pictures and asks for a target on the GUI thread, then hands the rendering to a
// job. Items without an annotated copy on disk are left out, and only when none is left does the
// export stop with a message.
void SessionReview::exportAnimatedRecap(recording::SessionRecap *recap)
{
    QStringList images;
    // The newest live items' pictures may still be on their way to disk.
    recap->waitForPendingWrites();
    const QList<recording::RecapItem> items = recap->items();
    for (const recording::RecapItem &item : items) {
        // The video is made from the annotated copies, which may be other files than the items'
        // own pictures. That is why both lists are checked against the target further down.
        const QString path = recap->saveAnnotatedCopy(item);
        if (!path.isEmpty() && QFileInfo::exists(path))
            images << path;
    }
    if (images.isEmpty()) {
        showRecapBox(QMessageBox::Warning, VelmarinthApp::tr("Animated recap"),
                     VelmarinthApp::tr("None of this session's snapshot images could be found on disk, so there's nothing to "
                        "animate."));
        return;
    }
    const QString folder = recap->recapDir();
    const QString output = askRecapSavePath(
        VelmarinthApp::tr("Export Animated Recap"),
        QDir(folder).filePath(QStringLiteral("Velmarinth_recap_%1.mp4").arg(fileStamp(m_exportClock))),
        VelmarinthApp::tr("MP4 video (*.mp4)"));
    if (output.isEmpty())
        return;
    // Both the annotated copies and the items' own paths are protected. Replacing either with the
    // finished video would destroy a picture the recap still refers to.
    if (recording::outputHitsInput(output, images + itemPaths(items))) {
        showRecapBox(QMessageBox::Warning, VelmarinthApp::tr("Animated recap failed"),
                     VelmarinthApp::tr("The recap video can't be saved over one of its own snapshot pictures:\n%1").arg(output));
        return;
    }
    const QString ffmpeg = AppPaths::ffmpegPath();
    qCInfo(lcApp).noquote() << "Smart capture: building animated recap →" << output << "from" << images.size()
                            << "snapshots";

    // The pictures may also sit elsewhere in the sessions folder (a
    // duplicate's source, a viewer pin).
    const QString sessionsRoot = SettingsStore::instance().sessionsFolder();
    // The watcher brings the result back to the GUI thread, where message boxes may be shown. As
    // `this` is both its parent and the connection's context, finishAnimatedRecapExport is not
    // called once this object is gone, though a job under way runs on.
    auto *watcher = new QFutureWatcher<QString>(this);
    connect(watcher, &QFutureWatcher<QString>::finished, this,
            [this, watcher, output] { finishAnimatedRecapExport(watcher, output); });
    // The future is set after the connection, or a job that ends very quickly could finish before
    // anyone listens. The job captures copies of its values and neither `this` nor the recap, so
    // it doesn't depend on either while it runs.
    watcher->setFuture(handoff::runJob([folder, output, ffmpeg, images, sessionsRoot] {
        return VelmarinthApp::renderRecapVideo(folder, output, ffmpeg, images, sessionsRoot);
    }));
}

// Runs inside the job, so it touches no widget and reports by its return value: an empty string
// means the video is in place, anything else is the text for the user. The steps are partial file,
// render, swap, and each failure after the first removes the partial file.
QString VelmarinthApp::renderRecapVideo(const QString &folder, const QString &output, const QString &ffmpeg,
                                        const QStringList &images, const QString &sessionsRoot)
{
    // The reasons that lie with the folder (gone, read-only, full) name it.
    QString error;
    // Keeping the suffix matters to ffmpeg, which picks the container format from the output name:
    // a partial file not ending in ".mp4" could fail to render or come out in another format.
    const QString partial = recording::createPartialFileKeepingSuffix(output, &error);
    if (partial.isEmpty()) {
        qCWarning(lcApp).noquote() << "Animated recap:" << error;
        return error;
    }
    const QStringList roots = sessionsRoot.isEmpty() ? QStringList() : QStringList {sessionsRoot};
    QString diskFull;
    if (!recording::renderAnimatedRecap(folder, partial, ffmpeg, images, roots, &diskFull)) {
        recording::discardPartialFile(partial);
        // A full disk has its own text, as the user can act on it. Every other render failure gets
        // the general message that points to the log.
        return diskFull.isEmpty() ? VelmarinthApp::recapRenderFailedText() : diskFull;
    }
    // Only now is the user's earlier file touched. If the swap fails, the rendered video is
    // dropped and the old file stays.
    if (!recording::replaceWithPartial(partial, output, &error)) {
        qCWarning(lcApp).noquote() << "Animated recap:" << error;
        recording::discardPartialFile(partial);
        return error;
    }
    return {};
}

void SessionReview::finishAnimatedRecapExport(QFutureWatcher<QString> *watcher, const QString &outputPath)
{
    // result() may only be called when there is one. A job that ended without delivering a result
    // is treated as a failed render, not as success, which an empty string would mean.
    const QString error = watcher->future().resultCount() > 0 ? watcher->result() : VelmarinthApp::recapRenderFailedText();
    // This runs from the watcher's own `finished` signal, so it can't be deleted on the spot;
    // deleteLater waits until control is back in the event loop.
    watcher->deleteLater();
    if (error.isEmpty()) {
        m_app.track(QStringLiteral("export_completed"), {{QStringLiteral("format"), QStringLiteral("recap_mp4")}});
        showRecapBox(QMessageBox::Information, VelmarinthApp::tr("Animated recap"), VelmarinthApp::tr("Saved to %1").arg(outputPath));
        return;
    }
    showRecapBox(QMessageBox::Warning, VelmarinthApp::tr("Animated recap failed"), error);
}

QString VelmarinthApp::recapRenderFailedText()
{
    return VelmarinthApp::tr("The video renderer could not build the recap MP4. The ffmpeg command and error output were "
              "logged (category velmarinth.recording.smartkf).");
}

// Builds all slides in memory and then writes the deck in one go, all on the calling thread. Items
// whose picture is missing, empty or unreadable are skipped, so the deck can hold fewer slides
// than the recap has items.
void SessionReview::exportRecapDeck(recording::SessionRecap *recap, const QString &summary)
{
    // The newest live items' pictures may still be on their way to disk.
    recap->waitForPendingWrites();
    const QList<recording::RecapItem> items = recap->items();
    QString path = askRecapSavePath(
        VelmarinthApp::tr("Export Session Recap"),
        QDir(recap->recapDir()).filePath(QStringLiteral("Velmarinth_recap_%1.pptx").arg(fileStamp(m_exportClock))),
        VelmarinthApp::tr("PowerPoint (*.pptx)"));
    if (path.isEmpty())
        return;
    // The dialog may return a name without the extension: "demo" becomes "demo.pptx", while
    // "demo.PPTX" is kept. It has to happen before the check against the recap's pictures, which
    // must see the final path.
    if (!path.endsWith(QLatin1String(".pptx"), Qt::CaseInsensitive))
        path += QLatin1String(".pptx");

    recording::RecapDeck deck;
    deck.title = QStringLiteral("Session recap");
    deck.summary = summary;
    for (const recording::RecapItem &item : items) {
        const QFileInfo file(item.path);
        if (item.path.isEmpty() || !file.isFile() || file.size() <= 0)
            continue;
        // The file is decoded here, since one that exists and has a size may still be no picture.
        // A null image would otherwise give a slide with nothing on it.
        const QImage image(item.path);
        if (image.isNull())
            continue;
        recording::RecapDeckSlide slide;
        slide.image = recording::fitDeckPicture(image);
        // The number comes from the slides added so far, not from the item's place. With three
        // items of which the second has no picture, the slides are numbered 1 and 2, with no gap.
        slide.title = VelmarinthApp::recapSlideTitle(item, int(deck.slides.size()) + 1);
        slide.notes = slideNotes(item.userNote);
        deck.slides.append(slide);
    }
    if (deck.slides.isEmpty()) {
        showRecapBox(QMessageBox::Warning, VelmarinthApp::tr("Export failed"),
                     VelmarinthApp::tr("None of this session's snapshot images could be found on disk, so there's nothing to put "
                        "in the deck."));
        return;
    }
    QString error;
    // Three outcomes share this chain: a refused target and a failed write both leave their reason
    // in `error` and fall through to the warning below, while a written deck returns from inside
    // the branch.
    if (recording::outputHitsInput(path, itemPaths(items))) {
        error = QStringLiteral("%1 is one of the recap's own pictures").arg(path);
    } else if (recording::writeRecapDeck(path, deck, &error)) {
        m_app.track(QStringLiteral("ai_action_used"), {{QStringLiteral("action"), QStringLiteral("recap_export_pptx")},
                                                 {QStringLiteral("thumbnail_count"), QString::number(items.size())}});
        m_app.track(QStringLiteral("export_completed"), {{QStringLiteral("format"), QStringLiteral("pptx")}});
        showRecapExportedBox(VelmarinthApp::tr("Saved %1 slide(s) to:\n%2").arg(deck.slides.size()).arg(path), path);
        return;
    }
    qCWarning(lcApp).noquote() << "recap export (pptx) failed:" << error;
    showRecapBox(QMessageBox::Warning, VelmarinthApp::tr("Export failed"), VelmarinthApp::tr("Could not write the PowerPoint deck:\n%1").arg(error));
}

// Asks for a target, paints into a partial file and swaps it in. Unlike the deck, it keeps items
// whose picture can't be loaded: they still get their heading, time and write-up, so the count in
// the final box is that of all items.
void SessionReview::exportRecapPdf(recording::SessionRecap *recap, const QString &summary)
{
    // The newest live items' pictures may still be on their way to disk.
    recap->waitForPendingWrites();
    const QList<recording::RecapItem> items = recap->items();
    const QString path = askRecapSavePath(
        VelmarinthApp::tr("Export Session Recap as PDF"),
        QDir(recap->recapDir()).filePath(QStringLiteral("Velmarinth_recap_%1.pdf").arg(fileStamp(m_exportClock))),
        VelmarinthApp::tr("PDF (*.pdf)"));
    if (path.isEmpty())
        return;
    auto failed = [this, &path] {
        showRecapBox(QMessageBox::Warning, VelmarinthApp::tr("Export failed"), VelmarinthApp::tr("Could not write the PDF to:\n%1").arg(path));
    };
    if (recording::outputHitsInput(path, itemPaths(items))) {
        qCWarning(lcApp).noquote() << "recap export (pdf): not writing over a recap picture:" << path;
        failed();
        return;
    }
    QString error;
    const QString partial = recording::createPartialFileKeepingSuffix(path, &error);
    // The order of the three conditions is the order of the work: without a partial file nothing
    // is painted, and without a complete PDF nothing is swapped in. By the time the swap runs,
    // writeRecapPdf has returned and its writer has closed the file.
    if (partial.isEmpty() || !VelmarinthApp::writeRecapPdf(partial, summary, items)
        || !recording::replaceWithPartial(partial, path, &error)) {
        // The partial name is empty when it couldn't be created, and then there is nothing to
        // remove.
        if (!partial.isEmpty())
            recording::discardPartialFile(partial);
        qCWarning(lcApp).noquote() << "recap export (pdf) failed:" << path << error;
        failed();
        return;
    }
    m_app.track(QStringLiteral("ai_action_used"), {{QStringLiteral("action"), QStringLiteral("recap_export_pdf")},
                                             {QStringLiteral("thumbnail_count"), QString::number(items.size())}});
    m_app.track(QStringLiteral("export_completed"), {{QStringLiteral("format"), QStringLiteral("pdf")}});
    showRecapExportedBox(VelmarinthApp::tr("Saved %1 snapshot(s) to:\n%2").arg(items.size()).arg(path), path);
}

// Paints an optional summary page, then the snapshots two to a page. Returns false when painting
// can't start or can't be ended properly; `path` may then hold an unfinished file, which the
// caller discards.
bool VelmarinthApp::writeRecapPdf(const QString &path, const QString &summary,
                                  const QList<recording::RecapItem> &items)
{
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(300);
    writer.setTitle(QStringLiteral("Velmarinth Session Recap"));
    writer.setCreator(QStringLiteral("Velmarinth"));
    // The painter's viewport follows from the page size, resolution and margins, so all three are
    // set before painting begins. At 300 dots per inch, 36 points are half an inch, or 150 dots on
    // each side.
    writer.setPageMargins(QMarginsF(36, 36, 36, 36), QPageLayout::Point);
    QPainter painter;
    if (!painter.begin(&writer))
        return false;

    // The summary has a page to itself: a small coloured caption, a large heading and the text in
    // what is left below. `y` moves down by one and a half line heights after each heading,
    // measured in the font just set.
    if (!summary.isEmpty()) {
        const QRect v = painter.viewport();
        int y = v.top();
        QFont font = painter.font();
        font.setPointSizeF(11);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(QColor(108, 99, 255));
        const int h1 = painter.fontMetrics().height();
        painter.drawText(QRect(v.left(), y, v.width(), h1), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("SESSION RECAP"));
        y += h1 + h1 / 2;
        font.setPointSizeF(24);
        painter.setFont(font);
        painter.setPen(Qt::black);
        const int h2 = painter.fontMetrics().height();
        painter.drawText(QRect(v.left(), y, v.width(), h2), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("AI recap of this session"));
        y += h2 + h2 / 2;
        font.setPointSizeF(13);
        font.setBold(false);
        painter.setFont(font);
        painter.setPen(QColor(40, 40, 40));
        painter.drawText(QRect(v.left(), y, v.width(), v.bottom() - y), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                         summary);
        painter.setPen(Qt::black);
        // Leaves a new page ready for the first snapshot. Without a summary the first snapshot
        // uses the page that begin() opened, so neither case starts with an empty sheet.
        writer.newPage();
    }
    for (int i = 0; i < items.size(); ++i) {
        // A new page starts at items 2, 4 and so on. Item 0 is left out because its page is
        // already open.
        if (i % 2 == 0 && i != 0)
            writer.newPage();
        const QRect v = painter.viewport();
        // Two equal halves with a gap of 2.5 percent. For a viewport 3200 high, the gap is 80 and
        // each half (3200 - 80) / 2 = 1560, so the lower snapshot starts at 1640 and the dividing
        // line lies at 1600.
        const int gap = qRound(v.height() * 0.025);
        const int half = (v.height() - gap) / 2;
        const QRect rect = i % 2 == 0 ? QRect(v.left(), v.top(), v.width(), half)
                                      : QRect(v.left(), v.top() + gap + half, v.width(), half);
        VelmarinthApp::paintRecapSnapshotPage(painter, items.at(i), i, rect);
        // The line is drawn with the upper snapshot, and only when a lower one follows: an odd
        // last item stands alone with no line below it.
        if (i % 2 == 0 && i + 1 < items.size()) {
            painter.setPen(QColor(210, 210, 210));
            const int y = v.top() + half + gap / 2;
            painter.drawLine(v.left(), y, v.right(), y);
            painter.setPen(Qt::black);
        }
    }
    return painter.end();
}

// Lays out one snapshot inside `rect`: heading and time across the top, the picture on the left
// and the write-up on the right. `index` counts from 0 and is shown plus one. Font, pen and
// translation are put back by restore(), so calls don't affect one another.
void VelmarinthApp::paintRecapSnapshotPage(QPainter &painter, const recording::RecapItem &item, int index,
                                           const QRect &rect)
{
    painter.save();
    const QString title = item.title.trimmed().isEmpty() ? VelmarinthApp::recapBadgeText(item) : item.title.trimmed();
    QFont font = painter.font();
    int y = rect.top();

    font.setPointSizeF(20);
    font.setWeight(QFont::Bold);
    painter.setFont(font);
    painter.setPen(Qt::black);
    const int headingH = painter.fontMetrics().height();
    painter.drawText(QRect(rect.left(), y, rect.width(), headingH), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("%1.  %2").arg(index + 1).arg(title));
    y += headingH + headingH / 5;

    font.setPointSizeF(10);
    font.setWeight(QFont::Normal);
    painter.setFont(font);
    painter.setPen(QColor(120, 120, 120));
    const int dateH = painter.fontMetrics().height();
    const QString when = item.timestamp.isValid()
        ? item.timestamp.toLocalTime().toString(QStringLiteral("d MMM yyyy · HH:mm:ss"))
        : QString();
    painter.drawText(QRect(rect.left(), y, rect.width(), dateH), Qt::AlignLeft | Qt::AlignVCenter, when);
    // One line for the time and one left blank. The space is kept even when the item has no valid
    // timestamp, so pictures start at the same height in every snapshot.
    const int contentTop = y + 2 * dateH;

    // The picture's column takes 58 percent of the width left after the gap. For a width of 2000,
    // the gap is 70, the picture column 0.58 * 1930 = 1119 and the write-up column the remaining
    // 811.
    const int gap = qRound(0.035 * rect.width());
    const int imageW = qRound(0.58 * (rect.width() - gap));
    const int availableH = rect.bottom() - contentTop;
    const QImage picture = recording::SessionRecap::imageWithMarks(item);
    if (!picture.isNull() && availableH > 0 && imageW > 0) {
        // Fits the picture into its column and keeps its shape: 1920 x 1080 in a space of 1119 x
        // 900 becomes 1119 wide and 629 high. Smaller pictures are enlarged in the same way.
        const QSize size = picture.size().scaled(QSize(imageW, availableH), Qt::KeepAspectRatio);
        const QRect target(rect.left(), contentTop, size.width(), size.height());
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(target, picture);
        painter.setPen(QPen(QColor(210, 210, 210), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(target);
    }

    // The column's left edge depends on the width set aside, not on the picture drawn. Tall,
    // narrow or missing pictures therefore leave the write-ups of all snapshots aligned.
    const QRect column(rect.left() + imageW + gap, contentTop, rect.width() - imageW - gap,
                       qMax(0, rect.bottom() - contentTop));
    font.setPointSizeF(9);
    font.setWeight(QFont::Bold);
    painter.setFont(font);
    painter.setPen(QColor(120, 120, 120));
    const int labelH = painter.fontMetrics().height();
    painter.drawText(QRect(column.left(), column.top(), column.width(), labelH), Qt::AlignLeft | Qt::AlignTop,
                     QStringLiteral("WRITE-UP"));
    const QRect noteRect(column.left(), column.top() + labelH + labelH / 3, column.width(),
                         qMax(0, column.height() - labelH - labelH / 3));
    font.setPointSizeF(12);
    font.setWeight(QFont::Normal);
    painter.setFont(font);
    // Emptiness is judged on the plain text: a rich note that holds only tags or blank paragraphs
    // gets the grey placeholder instead of an empty column.
    const QString plain = richTextToPlain(item.userNote).trimmed();
    if (plain.isEmpty()) {
        painter.setPen(QColor(170, 170, 170));
        painter.drawText(noteRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                         QStringLiteral("No write-up added for this snapshot."));
    } else {
        QTextDocument document;
        document.setDocumentMargin(0);
        document.setDefaultFont(font);
        if (looksLikeRichText(item.userNote))
            document.setHtml(item.userNote);
        else
            document.setPlainText(item.userNote.trimmed());
        // The merge sets only colour, size and font family across the note, so colours picked for
        // a dark screen stay readable on paper, while bold, italic and other formatting in the
        // user's text is kept.
        QTextCursor all(&document);
        all.select(QTextCursor::Document);
        QTextCharFormat format;
        format.setForeground(Qt::black);
        format.setFontPointSize(font.pointSizeF());
        format.setFontFamilies({font.family()});
        all.mergeCharFormat(format);
        document.setTextWidth(noteRect.width());
        // drawContents paints from the document's own origin, so the painter is moved to the
        // column first. The restore() below takes the shift back; without it the next snapshot
        // would be displaced.
        painter.translate(noteRect.topLeft());
        document.drawContents(&painter, QRectF(0, 0, noteRect.width(), noteRect.height()));
    }
    painter.restore();
    painter.setPen(Qt::black);
}

// ---- text extraction -----------------------------------------------------------------

QString VelmarinthApp::recapExtractText(const QList<recording::RecapItem> &items,
                                        const std::function<QString(const QImage &)> &recognise)
{
    // The text has one block for each item: heading, a row of dashes as long as the heading, then
    // the recognised text. "Pin 3" gets five dashes. An item without text, or a call without
    // `recognise`, gives "(no text detected)", so no item goes missing from the file.
    QString text = QStringLiteral("Session text extract\n\n");
    for (int i = 0; i < items.size(); ++i) {
        const QString heading = VelmarinthApp::recapExtractHeading(items.at(i), i + 1);
        const QString found = recognise ? recognise(items.at(i).image).trimmed() : QString();
        text += heading + QLatin1Char('\n') + QString(heading.size(), QLatin1Char('-')) + QLatin1Char('\n')
            + (found.isEmpty() ? QStringLiteral("(no text detected)") : found) + QStringLiteral("\n\n");
    }
    return text;
}

bool VelmarinthApp::extractRecapText(const QList<recording::RecapItem> &items, const QString &outputPath,
                                     const std::function<QString(const QImage &)> &recognise, QString *error)
{
    const QByteArray bytes = VelmarinthApp::recapExtractText(items, recognise).toUtf8();
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failed extraction
    // leaves an earlier extracted_text.txt untouched.
    QSaveFile file(outputPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // A short write, as on a full disk, counts as failure just like a failed commit. The error
    // text is read before cancelWriting, and only if the caller passed a place for it.
    if (file.write(bytes) != bytes.size() || !velmarinth::platform::commitSaveFile(file)) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

void SessionReview::onRecapExtractTextRequested()
{
    // The stage viewer's recap isn't considered here, unlike in recapForExport: the extraction is
    // for the recap in the sidebar or, when there is none, the live one.
    recording::SessionRecap *recap = m_sidebarRecap ? m_sidebarRecap.data() : m_app.m_liveRecap.get();
    if (!recap || recap->items().isEmpty())
        return;
    if (!m_app.m_ocrEngine || !m_app.m_ocrEngine->isAvailable()) {
        showRecapBox(QMessageBox::Warning, VelmarinthApp::tr("OCR unavailable"), VelmarinthApp::tr("Local OCR isn't available on this system."));
        return;
    }
    if (recap->recapDir().isEmpty()) {
        qCWarning(lcApp) << "Text extraction: the recap has no folder to write to.";
        return;
    }
    const QString output = QDir(recap->recapDir()).filePath(QStringLiteral("extracted_text.txt"));
    // The job works on this copy: later changes to the recap do not reach it.
    // The newest live items' pictures may still be on their way to disk.
    recap->waitForPendingWrites();
    const QList<recording::RecapItem> items = recap->items();
    // The job uses this bare pointer for each picture, so the engine has to outlive it. The target
    // name is fixed, so a second extraction replaces the text of the first.
    ai::OCREngine *engine = m_app.m_ocrEngine.get();
    QPointer<SessionReview> self(this);
    m_app.startEngineJob([self, engine, items, output] {
        QString error;
        const bool written = VelmarinthApp::extractRecapText(
            items, output, [engine](const QImage &image) { return engine->extractText(image); }, &error);
        // Recognition runs in the job, but its result has to be shown on the GUI thread. It is
        // posted to the application object, which lasts longer than this one, and `self` is looked
        // at only there.
        handoff::postTo(
            qApp,
            [self, output, written, error] {
                if (self)
                    self->showTextExtractResult(output, written, error);
            },
            Qt::QueuedConnection);
    });
    m_app.track(QStringLiteral("ai_action_used"), {{QStringLiteral("action"), QStringLiteral("recap_extract_text")},
                                             {QStringLiteral("thumbnail_count"), QString::number(items.size())}});
}

// Last step of the extraction, on the GUI thread. A failure names both the target and the reason;
// success offers to open the folder.
void SessionReview::showTextExtractResult(const QString &outputPath, bool written, const QString &error)
{
    if (!written) {
        qCWarning(lcApp).noquote() << "Text extraction: could not write" << outputPath << "-" << error;
        showRecapBox(QMessageBox::Warning, VelmarinthApp::tr("Text not saved"),
                     VelmarinthApp::tr("Could not write the session text to:\n%1\n\n%2").arg(outputPath, error));
        return;
    }
    QMessageBox box(m_app.m_mainWindow.get());
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(VelmarinthApp::tr("Text extracted"));
    box.setTextFormat(Qt::PlainText);
    box.setText(VelmarinthApp::tr("Saved the session text to:\n%1").arg(outputPath));
    QPushButton *show = box.addButton(VelmarinthApp::tr("Show in Folder"), QMessageBox::AcceptRole);
    box.addButton(VelmarinthApp::tr("Done"), QMessageBox::RejectRole);
    widenMessageBox(&box, 380);
    box.exec();
    if (box.clickedButton() == show)
        showInFolder(QFileInfo(outputPath).absoluteFilePath());
}

// ---- "Save snapshots?" -----------------------------------------------------------

void SessionReview::promptSaveSnapshots(const QString &folder, int count)
{
    // Never about a take's own folder, nor while a take is open: Discard
    // would delete what its recorder is still writing, and Save would open
    // a take still being recorded. The take's own stop leads to its review.
    if (m_app.anyTakeRecording() || m_app.takeOwnsFolder(folder)) {
        qCInfo(lcApp).noquote() << "Save snapshots? not asked: a take is open ·" << folder;
        return;
    }
    QMessageBox box(m_app.m_mainWindow.get());
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(VelmarinthApp::tr("Save snapshots?"));
    box.setTextFormat(Qt::PlainText);
    box.setText(VelmarinthApp::tr("You captured %n snapshot(s) while mirroring.", nullptr, count));
    box.setInformativeText(VelmarinthApp::tr("Save them as a snapshot session?"));
    QPushButton *save = box.addButton(VelmarinthApp::tr("Save"), QMessageBox::AcceptRole);
    QPushButton *discard = box.addButton(VelmarinthApp::tr("Discard"), QMessageBox::DestructiveRole);
    box.setDefaultButton(save);
    // Closing the box without choosing keeps the snapshots.
    box.setEscapeButton(save);
    m_app.runDialog(&box);
    // Save writes nothing: the snapshots are already in `folder`, so it opens that folder as a
    // session. Only an explicit Discard goes on to the deletion below.
    if (box.clickedButton() != discard) {
        onSessionClicked(folder);
        return;
    }
    // The box ran its own event loop: a take that started meanwhile may
    // have taken the folder over.
    if (m_app.takeOwnsFolder(folder)) {
        qCWarning(lcApp).noquote() << "Save snapshots: Discard not applied, a take now writes into" << folder;
        return;
    }
    // The folder goes through the library, which deletes only inside the
    // sessions folder.
    const QFileInfo info(QDir::cleanPath(folder));
    const QString root = m_app.m_sessionArchive ? m_app.m_sessionArchive->root() : QString();
    // The folder must be a direct child of the library's root, as deleteSession gets only its
    // name. Paths are compared as text first, then with links resolved, so a root reached through
    // a link still matches. canonicalFilePath is empty for a path that doesn't exist, and two
    // empty results must not count as equal.
    const bool inRoot = !root.isEmpty()
        && (info.absolutePath() == QDir::cleanPath(root)
            || (!QFileInfo(root).canonicalFilePath().isEmpty()
                && QFileInfo(info.absolutePath()).canonicalFilePath() == QFileInfo(root).canonicalFilePath()));
    if (!inRoot)
        qCWarning(lcApp).noquote() << "Not deleting a folder outside the sessions folder:" << folder;
    else if (!m_app.m_sessionArchive->deleteSession(info.fileName()))
        qCWarning(lcApp).noquote() << "Snapshot session could not be deleted:" << folder;
    m_app.settleRecapCaptures();
    if (m_app.m_liveRecap)
        m_app.m_liveRecap->clear();
    // The folder may have been deleted just now, so the library is scanned again; the scan runs in
    // the background and the lists follow later.
    refreshSessionsList();
}

// ---- the live recap view ------------------------------------------------------------

QImage VelmarinthApp::recapTileThumbnail(const recording::RecapItem &item)
{
    if (item.image.isNull())
        return {};
    // Fits the picture into 320 x 180 and keeps its shape: 1920 x 1200 becomes 288 x 180. The
    // scaled copy is what gets drawn on, so the item's own image is unchanged.
    QImage thumbnail = item.image.scaled(320, 180, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (item.type == QLatin1String("zoom") && !item.zoomRect.isNull() && !thumbnail.isNull()) {
        // QPainter can't draw on every image format, indexed ones for example, so the thumbnail is
        // converted before the frame is drawn.
        thumbnail = thumbnail.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&thumbnail);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(QColor(QStringLiteral("#FFB300")), 2.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.setBrush(Qt::NoBrush);
        const double w = thumbnail.width();
        const double h = thumbnail.height();
        const QRectF zoom = item.zoomRect;
        // `zoomRect` holds fractions of the picture, not pixels. On a 320 x 180 thumbnail, x 0.25,
        // y 0.5, width 0.5 and height 0.25 give a frame at 80, 90 that is 160 wide and 45 high.
        painter.drawRect(QRectF(zoom.x() * w, zoom.y() * h, zoom.width() * w, zoom.height() * h));
    }
    return thumbnail;
}

void SessionReview::onRecapItemAdded(velmarinth::recording::RecapItem item)
{
    SidebarInterface *sidebar = m_app.m_views.sidebar;
    if (!sidebar)
        return;
    // The tile shows when in the session the item was taken: from the
    // recap's first item, as the summary counts it (a wall-clock time would
    // read as millions of minutes).
    qint64 timeMs = 0;
    if (const recording::SessionRecap *recap = recapInUse(); recap && !recap->items().isEmpty()) {
        const QDateTime start = recap->items().constFirst().timestamp;
        // An item taken 65 seconds after the first gets 65000. Without two valid times, or when
        // the clock was set back in between, the tile shows 0 and never a negative time.
        if (start.isValid() && item.timestamp.isValid())
            timeMs = qMax<qint64>(0, start.msecsTo(item.timestamp));
    }
    QWidget *tile = sidebar->addLiveSnapshotCard(VelmarinthApp::recapTileThumbnail(item), VelmarinthApp::recapBadgeText(item), timeMs, item.type);
    if (tile) {
        sidebar->attachRecapDelete(tile, item.path);
        sidebar->attachSnapshotTile(tile, item.path, richTextToPlain(item.userNote).trimmed());
    }
    sidebar->setRecapPlaceholderVisible(false);
    sidebar->setRecapActionsEnabled(true);
}

void SessionReview::onRecapSummaryRequested()
{
    // During a take its folder names the session for the summary; with no recorder the name is
    // empty and the recap's own folder is used.
    requestRecapSummary(m_app.m_sessionRecorder ? m_app.m_sessionRecorder->sessionDir() : QString());
}

// Sends the items of the recap in use to the AI service as frames. It needs at least one item and
// a ready service; without them it returns before the card is opened, so no card is left waiting
// for an answer.
void SessionReview::requestRecapSummary(const QString &takeFolder)
{
    recording::SessionRecap *recap = recapInUse();
    if (!recap || recap->items().isEmpty())
        return;
    if (!m_app.m_aiService || !m_app.m_aiService->isReady()) {
        qCWarning(lcApp) << "Recap Summary: AI service unavailable";
        return;
    }
    m_app.openLiveAiCard(QStringLiteral("session_summary"), VelmarinthApp::tr("Session Summary"), QString());

    // The folder only supplies the session id; the pictures come from the recap. The take's folder
    // is used for the live recap alone, since any other recap belongs to a session of its own.
    QString folder = recap->recapDir();
    if (!takeFolder.isEmpty() && recap == m_app.m_liveRecap.get())
        folder = takeFolder;
    // cleanPath drops a trailing slash, after which fileName would be empty: "/a/b/" has to give
    // "b".
    const QString sessionId = QFileInfo(QDir::cleanPath(folder)).fileName();

    // The newest live items' pictures may still be on their way to disk.
    recap->waitForPendingWrites();
    const QList<recording::RecapItem> items = recap->items();
    const QDateTime start = items.first().timestamp;
    QList<ai::SummaryFrame> frames;
    frames.reserve(items.size());
    for (const recording::RecapItem &item : items) {
        ai::SummaryFrame frame;
        frame.image = item.image;
        frame.keyframeType = item.type;
        frame.pinNumber = item.pinNumber;
        frame.pinX = item.pinXy.x();
        frame.pinY = item.pinXy.y();
        frame.zoomRect = item.zoomRect;
        frame.userNote = richTextToPlain(item.userNote).trimmed();
        // Seconds since the first item, so the first has 0.0 and one taken a minute and a half
        // later 90.0. As 0.0 is a real position, an unknown time is marked with -1.0.
        frame.timestampSec = start.isValid() && item.timestamp.isValid() ? start.msecsTo(item.timestamp) / 1000.0 : -1.0;
        frames.append(frame);
    }
    m_app.m_aiService->summariseSession(sessionId, frames);
    m_app.track(QStringLiteral("ai_action_used"), {{QStringLiteral("action"), QStringLiteral("recap_summary")},
                                             {QStringLiteral("thumbnail_count"), QString::number(items.size())}});
}

// Returns the folder of the last draft by name that still holds items, and their number in
// `count`, which may be null. The count is set to 0 first, so every return without a draft leaves
// it right.
QString SessionReview::findLatestRecapDraft(int *count) const
{
    if (count)
        *count = 0;
    const QDir root(SettingsStore::instance().sessionsFolder());
    if (root.path().isEmpty() || !root.exists())
        return {};
    const QStringList names =
        root.entryList({QStringLiteral("recap_*")}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // The names are sorted upwards and walked from the end, so of "recap_1" and "recap_2" the
    // second is tried first. A folder with an empty or unreadable recap is passed over and the
    // search goes on to earlier ones.
    for (auto it = names.crbegin(); it != names.crend(); ++it) {
        const QString folder = root.filePath(*it);
        // The library's rules for a folder's JSON: inside it, a regular
        // file of sane size; an unreadable one is no draft.
        const QString path = recording::sessionFilePath(folder, recording::SessionLayout::recapJson());
        if (path.isEmpty())
            continue;
        const recording::JsonObjectFile recapJson = recording::readJsonObjectFile(path);
        if (recapJson.state != recording::JsonObjectFile::State::Object)
            continue;
        const QJsonArray items = recapJson.object.value(QLatin1String("items")).toArray();
        if (!items.isEmpty()) {
            if (count)
                *count = int(items.size());
            return folder;
        }
    }
    return {};
}

// Asks whether to go on with the draft found by findLatestRecapDraft. Without a recap, a sidebar
// or a draft there is nothing to ask, and the panel is simply reset. A live recap that already has
// items is left alone, as loading a draft would interfere with it.
void SessionReview::offerResumeRecap(const QString &draftFolder, int count)
{
    if (!m_app.m_liveRecap || !m_app.m_views.sidebar || draftFolder.isEmpty()) {
        startFreshRecap();
        return;
    }
    m_app.settleRecapCaptures();
    if (!m_app.m_liveRecap->items().isEmpty())
        return;
    // The box runs its own event loop: a take may start, an item may be
    // captured or the views may be replaced before it returns. What it
    // decides applies only to the recap it was asked about.
    const QString recapDirBefore = m_app.m_liveRecap->recapDir();
    // On the heap and guarded: a parent that goes while the box is up takes
    // the box with it.
    QPointer<QMessageBox> box = new QMessageBox(m_app.m_mainWindow.get());
    // Closing must not delete the box, because the clicked button is read after the dialog
    // returns. Once that is done it is deleted by hand.
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(VelmarinthApp::tr("Resume last session?"));
    box->setTextFormat(Qt::PlainText);
    box->setText(VelmarinthApp::tr("Resume your last session?"));
    box->setInformativeText(VelmarinthApp::tr("You captured %1 snapshot%2 in your previous session. Resume to keep building on it, "
                              "or start fresh with an empty panel.")
                               .arg(count)
                               .arg(count == 1 ? QString() : QStringLiteral("s")));
    QPushButton *resume = box->addButton(VelmarinthApp::tr("Resume"), QMessageBox::AcceptRole);
    QPushButton *fresh = box->addButton(VelmarinthApp::tr("Start fresh"), QMessageBox::DestructiveRole);
    box->setDefaultButton(resume);
    widenMessageBox(box, 380);
    m_app.runDialog(box);
    if (!box) {
        qCInfo(lcApp) << "Resume: the window closed while asking — draft left as it is.";
        return;
    }
    // The answer is read before the delete, since `fresh` is a child of the box. Anything other
    // than "Start fresh" counts as Resume, so an unclear answer doesn't empty the panel.
    const bool startFresh = box->clickedButton() == fresh;
    delete box;

    // Fetched again after the dialog, not kept from before it: the recap and the sidebar may have
    // been replaced or removed while the box was up.
    recording::SessionRecap *live = m_app.m_liveRecap.get();
    if (!live || !m_app.m_views.sidebar) {
        qCInfo(lcApp) << "Resume: the recap view went while asking — draft left as it is.";
        return;
    }
    // An item captured meanwhile shows in the list and a take that moved the recap shows in its
    // folder; either one makes the user's answer out of date, so nothing is loaded or cleared.
    if (!live->items().isEmpty() || live->recapDir() != recapDirBefore) {
        qCInfo(lcApp) << "Resume: the live recap changed while asking — draft left as it is.";
        return;
    }
    if (startFresh) {
        startFreshRecap();
        return;
    }
    const int restored = live->load(draftFolder);
    // A draft that listed items may still restore none. The panel is then reset in full, instead
    // of being shown active with no snapshots in it.
    if (restored <= 0) {
        qCWarning(lcApp).noquote() << "Resume: draft" << draftFolder << "restored 0 items — starting fresh.";
        startFreshRecap();
        return;
    }
    // New pins go on after the highest restored one, so no number is given twice: pins 1, 2 and 5
    // make the next one 6. A draft without pins leaves the overlay's numbering as it is.
    int highestPin = 0;
    for (const recording::RecapItem &item : live->items())
        highestPin = qMax(highestPin, item.pinNumber);
    if (m_app.m_views.liveOverlay && highestPin > 0)
        m_app.m_views.liveOverlay->resetPinNumbering(highestPin + 1);
    if (SidebarInterface *sidebar = m_app.m_views.sidebar) {
        sidebar->setRecapPlaceholderVisible(false);
        sidebar->setRecapActionsEnabled(true);
    }
    qCInfo(lcApp).noquote() << "Resume: restored" << restored << "recap snapshots from" << draftFolder
                            << "— next pin will be" << highestPin + 1;
}

// Brings recap, sidebar and pin numbering back to their empty state together. Each part is checked
// for itself, so the call also works before the views exist or after they are gone.
void SessionReview::startFreshRecap()
{
    // Captures are settled before the recap is cleared, the same order as after a discarded
    // snapshot session.
    m_app.settleRecapCaptures();
    if (m_app.m_liveRecap)
        m_app.m_liveRecap->clear();
    if (SidebarInterface *sidebar = m_app.m_views.sidebar) {
        // The sidebar goes back to its placeholder with the recap actions off, the reverse of what
        // onRecapItemAdded does when an item arrives.
        sidebar->clearSession();
        sidebar->setRecapPlaceholderVisible(true);
        sidebar->setRecapActionsEnabled(false);
    }
    if (m_app.m_views.liveOverlay)
        m_app.m_views.liveOverlay->resetPinNumbering(1);
    qCInfo(lcApp) << "Recap: started a fresh session.";
}

} // namespace velmarinth
