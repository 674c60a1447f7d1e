// The recap's exports and results through the controller, with the save
// dialog answered by the test and every message box read and answered as a
// user would: which file each format writes (names, extensions, what an
// earlier file and a failure leave), the deck and the PDF read back by
// Python's zipfile and poppler, the animated MP4 by ffprobe, the text
// extraction with the facade and with a stand-in recogniser, the "Save
// snapshots?" question, the resume question while the views or the live
// recap change under it, the window's live overlay taking a resumed draft's
// pin numbers, and the summary a mirror take asks for when it ends (read by
// a loopback HTTP server).

#include "ai/AIService.h"
#include "ai/ocr/OCREngine.h"
#include "analytics/AnalyticsManager.h"
#include "app/controller/VelmarinthApp.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/SessionViewer.h"
#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionRecap.h"
#include "recording/capture/SessionRecorder.h"
#include "gui/OverlayWidget.h"
#include "media/FrameCapture.h"
#include "tests/controller/LibraryViewDoubles.h"
#include "tests/support/FifoWatchdog.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>

#include <sys/stat.h>

using namespace velmarinth;
using namespace velmarinth::testing;
using recording::RecapItem;

namespace {

QImage picture(QRgb colour, int w = 320, int h = 180)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// What a message box showed, and the button the test pressed.
struct BoxSeen {
    QString title;
    QString text;
    QString informative;
    QStringList buttons;
    bool seen = false;
};

// Answers the next message box once it is up: records it and presses the
// button with `press` as its text (empty: Escape).
// `meanwhile` runs while the box is up, before the press.
void answerNextBox(BoxSeen *seen, const QString &press, std::function<void()> meanwhile = {})
{
    QTimer::singleShot(20, [seen, press, meanwhile] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            answerNextBox(seen, press, meanwhile);
            return;
        }
        if (meanwhile)
            meanwhile();
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->informative = box->informativeText();
        for (QAbstractButton *button : box->buttons())
            seen->buttons << button->text();
        seen->seen = true;
        if (press.isEmpty()) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == press) {
                button->click();
                return;
            }
        }
        box->reject();
    });
}

// A recognition engine that reads a fixed text per picture colour.
class StandInEngine : public ai::OCREngine {
public:
    bool isAvailable() const override { return true; }
    QString extractText(const QImage &image) override
    {
        if (image.isNull())
            return {};
        const QRgb colour = image.pixel(0, 0);
        if (qRed(colour) > 150)
            return QStringLiteral("Sign in\nForgot password?");
        if (qGreen(colour) > 150)
            return QStringLiteral("   ");
        return QStringLiteral("Settings");
    }
};

struct Fixture {
    QTemporaryDir dir;
    QString root;
    QString take;
    std::unique_ptr<VelmarinthApp> app;
    recording::SessionRecap recap;
    LibraryDoubles doubles;
    // The live overlay the controller took from its window.
    LiveOverlayInterface *adoptedOverlay = nullptr;
    // What the save dialog is asked and answers.
    QString dialogTitle, dialogDefault, dialogFilter, answer;
    int dialogs = 0;
    QStringList shownInFolder;

    Fixture()
    {
        root = dir.path() + "/sessions";
        take = root + "/20261213_101500";
        QDir().mkpath(take);
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), root}});
        app = std::make_unique<VelmarinthApp>();
        app->setExportClock([] { return QDateTime(QDate(2026, 12, 13), QTime(10, 30, 5)); });
        VelmarinthApp::RecapPrompts prompts;
        prompts.saveFileName = [this](const QString &title, const QString &defaultPath, const QString &filter) {
            ++dialogs;
            dialogTitle = title;
            dialogDefault = defaultPath;
            dialogFilter = filter;
            return answer;
        };
        prompts.showInFolder = [this](const QString &path) { shownInFolder << path; };
        app->setRecapPrompts(prompts);
        adoptedOverlay = app->libraryViews().liveOverlay;
        app->setLibraryViews(doubles.views());
        app->analytics()->setEnabled(true);
        recap.setSessionDir(take);
        app->bindSidebarToRecap(&recap);
        // What binding did to the feed is not these tests' business.
        doubles.log.calls.clear();
    }
    // Pins 1 and 2, a zoom, a spotlight and an annotation; red, blue, green...
    void addItems(int count)
    {
        const QRgb colours[] = {qRgb(200, 30, 30), qRgb(30, 30, 200), qRgb(30, 200, 30), qRgb(90, 90, 90),
                                qRgb(10, 10, 10)};
        for (int i = 0; i < count; ++i) {
            switch (i) {
            case 0:
            case 1:
                recap.addPin(i + 1, picture(colours[i]), QPointF(0.5, 0.5));
                break;
            case 2:
                recap.addZoom(picture(colours[i]), QRectF(0.1, 0.1, 0.5, 0.5));
                break;
            case 3:
                recap.addSpotlight(picture(colours[i]));
                break;
            default:
                recap.addAnnotation(picture(colours[i]));
            }
        }
        // The pictures are written by the recap's job; the cases change them.
        QVERIFY(recap.waitForPendingWrites(30000));
    }
    QList<analytics::AnalyticsEvent> events(const QString &name) const
    {
        QList<analytics::AnalyticsEvent> out;
        for (const analytics::AnalyticsEvent &event : app->analytics()->queuedEvents()) {
            if (event.eventName == name)
                out << event;
        }
        return out;
    }
    QStringList filesIn(const QString &folder) const
    {
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
};

QJsonObject inspectDeck(const QString &path)
{
    QByteArray output;
    const int code = test::runProcess(test::TestEnv::python(),
                                      {test::TestEnv::sourceDir() + "/tests/export/recap_deck_check.py", path}, &output);
    return code == 0 ? QJsonDocument::fromJson(output).object() : QJsonObject();
}

QString pdfInfo(const QString &path)
{
    QByteArray output;
    test::runProcess("pdfinfo", {path}, &output);
    return QString::fromUtf8(output);
}

// A recap draft in the sessions folder: one pin per number, then a zoom.
void writeDraft(const QString &folder, const QList<int> &pins)
{
    QDir().mkpath(folder);
    recording::SessionRecap draft;
    draft.setSessionDir(folder);
    for (int pin : pins)
        draft.addPin(pin, picture(qRgb(9, 9, 9)), QPointF(0.5, 0.5));
    draft.addZoom(picture(qRgb(9, 9, 9)), QRectF(0, 0, 0.5, 0.5));
    QVERIFY(draft.waitForPendingWrites(30000));
}

// The AI summary requests a loopback server received: the session id of
// each.
QStringList summaryRequests(const test::HttpTestServer &server)
{
    QStringList ids;
    for (const QJsonValue &value : server.requests()) {
        const QJsonObject request = value.toObject();
        if (request.value("path").toString() != "/api/v1/ai/analyse")
            continue;
        const QJsonObject body =
            QJsonDocument::fromJson(QByteArray::fromBase64(request.value("body").toString().toLatin1())).object();
        if (body.value("action").toString() == "session_summary")
            ids << body.value("session_id").toString();
    }
    return ids;
}

} // namespace

class TestControllerRecap : public QObject {
    Q_OBJECT

private slots:
    // Which file each format writes, the dialog it asks, the box it shows
    // and the event it sends.
    void exportPaths_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("defaultName");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("reported");
        QTest::newRow("key writes the pptx") << "key" << "deck" << "deck.pptx" << "Export Session Recap"
                                             << "Velmarinth_recap_20261213_103005.pptx" << "PowerPoint (*.pptx)" << "pptx";
        QTest::newRow("capitals kept") << "pptx" << "Deck.PPTX" << "Deck.PPTX" << "Export Session Recap"
                                       << "Velmarinth_recap_20261213_103005.pptx" << "PowerPoint (*.pptx)" << "pptx";
        QTest::newRow("pdf without extension") << "pdf" << "recap" << "recap" << "Export Session Recap as PDF"
                                               << "Velmarinth_recap_20261213_103005.pdf" << "PDF (*.pdf)" << "pdf";
    }
    void exportPaths()
    {
        QFETCH(QString, format);
        QFETCH(QString, chosen);
        QFETCH(QString, written);
        QFETCH(QString, title);
        QFETCH(QString, defaultName);
        QFETCH(QString, filter);
        QFETCH(QString, reported);
        Fixture f;
        f.addItems(2);
        f.answer = f.dir.filePath(chosen);
        BoxSeen box;
        answerNextBox(&box, "Show in Folder");
        f.app->onRecapExportRequested(format);

        QCOMPARE(f.dialogTitle, title);
        QCOMPARE(f.dialogDefault, f.take + "/" + defaultName);
        QCOMPARE(f.dialogFilter, filter);
        const QString path = f.dir.filePath(written);
        QVERIFY(QFileInfo(path).size() > 0);
        QCOMPARE(f.filesIn(f.dir.path()), QStringList {written});
        QVERIFY(box.seen);
        QCOMPARE(box.title, QString("Recap exported"));
        QCOMPARE(box.text, reported == "pdf" ? "Saved 2 snapshot(s) to:\n" + path : "Saved 2 slide(s) to:\n" + path);
        QCOMPARE(box.buttons, (QStringList {"Show in Folder", "Done"}));
        QCOMPARE(f.shownInFolder, QStringList {path});
        const auto completed = f.events("export_completed");
        QCOMPARE(completed.size(), 1);
        QCOMPARE(completed.first().payload.value("format").toString(), reported);
        const auto used = f.events("ai_action_used");
        QCOMPARE(used.size(), 1);
        QCOMPARE(used.first().payload.value("action").toString(), "recap_export_" + reported);
        QCOMPARE(used.first().payload.value("thumbnail_count").toString(), QString("2"));
    }

    // Five items, two of whose pictures are gone: three slides numbered 1
    // to 3, the item count still 5; headings from titles, else by type.
    void deckSkipsMissingPictures()
    {
        Fixture f;
        f.addItems(5);
        const QList<RecapItem> items = f.recap.items();
        QVERIFY(QFile::remove(items.at(1).path));
        writeBytes(items.at(3).path, QByteArray());
        f.recap.setTitle(items.at(4).path, "  Checkout <total> & 'tax'  ");
        f.recap.setUserNote(items.at(0).path, "<ul><li>Button overlaps</li><li>Label cut</li></ul>");
        f.answer = f.dir.filePath("five.pptx");
        BoxSeen box;
        answerNextBox(&box, "Done");
        f.app->onRecapExportRequested("pptx");
        QCOMPARE(box.text, "Saved 3 slide(s) to:\n" + f.answer);
        QVERIFY(f.shownInFolder.isEmpty());
        QCOMPARE(f.events("ai_action_used").first().payload.value("thumbnail_count").toString(), QString("5"));

        const QJsonArray slides = inspectDeck(f.answer).value("slides").toArray();
        QCOMPARE(slides.size(), 3);
        QStringList titles;
        for (const QJsonValue &slide : slides)
            titles << slide.toObject().value("boxes").toArray().at(0).toObject().value("paragraphs").toArray().at(0)
                          .toObject().value("text").toString();
        QCOMPARE(titles, (QStringList {"1. Pin 1", "2. Zoom", "3. Checkout <total> & 'tax'"}));
        const QJsonArray notes = slides.at(0).toObject().value("boxes").toArray().at(0).toObject().value("paragraphs").toArray();
        QVERIFY(notes.size() >= 3);
        QVERIFY(notes.at(1).toObject().value("text").toString().contains("Button overlaps"));
        QVERIFY(notes.at(2).toObject().value("text").toString().contains("Label cut"));
    }

    // A summary.json gives the deck a cover and the PDF a summary page; the
    // PDF is A4 with two snapshots a page.
    void pdfPages_data()
    {
        QTest::addColumn<int>("items");
        QTest::addColumn<QByteArray>("summaryJson");
        QTest::addColumn<int>("pages");
        QTest::newRow("3 items and a summary") << 3 << QByteArray("{\"summary\":\"<p>Checked <b>login</b>.</p>\"}") << 3;
        QTest::newRow("3 items, no summary") << 3 << QByteArray() << 2;
        QTest::newRow("3 items, summary without key") << 3 << QByteArray("{\"text\":\"x\"}") << 2;
        QTest::newRow("3 items, invalid summary") << 3 << QByteArray("{not json") << 2;
        QTest::newRow("4 items and a summary") << 4 << QByteArray("{\"summary\":\"S\"}") << 3;
    }
    void pdfPages()
    {
        QFETCH(int, items);
        QFETCH(QByteArray, summaryJson);
        QFETCH(int, pages);
        Fixture f;
        f.addItems(items);
        if (!summaryJson.isEmpty())
            writeBytes(f.take + "/summary.json", summaryJson);
        f.answer = f.dir.filePath("recap.pdf");
        BoxSeen box;
        answerNextBox(&box, "Done");
        f.app->onRecapExportRequested("pdf");
        QCOMPARE(box.text, QString("Saved %1 snapshot(s) to:\n%2").arg(items).arg(f.answer));
        const QString info = pdfInfo(f.answer);
        QVERIFY2(QRegularExpression(QString("Pages:\\s+%1\\n").arg(pages)).match(info).hasMatch(), qPrintable(info));
        QVERIFY2(info.contains("(A4)"), qPrintable(info));
        QVERIFY(info.contains("Velmarinth Session Recap"));
        QByteArray text;
        QCOMPARE(test::runProcess("pdftotext", {f.answer, "-"}, &text), 0);
        QCOMPARE(text.contains("SESSION RECAP"), pages > (items + 1) / 2);
        if (summaryJson.contains("login"))
            QVERIFY(text.contains("Checked login."));
        QVERIFY(text.contains("Pin 1") && text.contains("Pin 2") && text.contains("Zoom"));
        // The write-up column wraps: compare with the line breaks folded.
        QVERIFY(QString::fromUtf8(text).simplified().contains("No write-up added for this snapshot."));
        QVERIFY(text.contains("WRITE-UP"));
    }

    // The summary of a recap folder that may come from someone else: only
    // a regular file inside the folder and within its bound is read, and a
    // FIFO there is refused without waiting on it.
    void summaryOfAFolder_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<int>("warnings");
        QTest::newRow("file") << "file" << "Checked login." << 0;
        QTest::newRow("link to a file in the folder") << "link-inside" << "Checked login." << 0;
        QTest::newRow("link out of the folder") << "link-outside" << "" << 0;
        QTest::newRow("FIFO nobody writes to") << "fifo" << "" << 0;
        QTest::newRow("link to a FIFO in the folder") << "fifo-link" << "" << 0;
        QTest::newRow("sparse file over 1 MB") << "large" << "" << 1;
        QTest::newRow("no summary") << "missing" << "" << 0;
    }
    void summaryOfAFolder()
    {
        QFETCH(QString, setup);
        QFETCH(QString, summary);
        QFETCH(int, warnings);
        QTemporaryDir dir;
        const QString folder = dir.filePath("recap_20261213_103005");
        QVERIFY(QDir().mkpath(folder));
        const QByteArray text("{\"summary\":\"<p>Checked <b>login</b>.</p>\"}");
        const QString path = folder + "/summary.json";
        const QString pipe = folder + "/pipe";
        if (setup == "file") {
            writeBytes(path, text);
        } else if (setup == "link-inside") {
            writeBytes(folder + "/kept.json", text);
            QVERIFY(QFile::link("kept.json", path));
        } else if (setup == "link-outside") {
            writeBytes(dir.filePath("elsewhere.json"), text);
            QVERIFY(QFile::link("../elsewhere.json", path));
        } else if (setup == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (setup == "fifo-link") {
            QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
            QVERIFY(QFile::link("pipe", path));
        } else if (setup == "large") {
            writeBytes(path, text);
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.resize(1024 * 1024 + 1));
        }
        test::LogCapture log;
        test::FifoWatchdog watchdog({QFile::encodeName(path), QFile::encodeName(pipe)}, std::chrono::seconds(60));
        const QString read = VelmarinthApp::readRecapSummary(folder);
        QVERIFY2(!watchdog.stop(), "reading the summary waited on a FIFO");
        QCOMPARE(read, summary);
        QCOMPARE(log.count("Recap summary ignored: summary.json is larger than 1048576 bytes:"), warnings);
    }

    // What leaves everything as it was: an unknown format (a warning), an
    // empty recap (no dialog), a cancelled dialog, an output that is one of
    // the recap's own pictures (refused, picture unchanged).
    void nothingWritten()
    {
        Fixture f;
        test::LogCapture log;
        f.app->onRecapExportRequested("pdf");
        QCOMPARE(f.dialogs, 0);
        f.addItems(2);
        f.app->onRecapExportRequested("PDF");
        QCOMPARE(log.count("Unknown recap export format: PDF"), 1);
        QCOMPARE(f.dialogs, 0);
        f.answer.clear();
        f.app->onRecapExportRequested("pptx");
        QCOMPARE(f.dialogs, 1);

        const QString own = f.recap.items().first().path;
        const QByteArray before = readAll(own);
        f.answer = own;
        BoxSeen box;
        answerNextBox(&box, "OK");
        f.app->onRecapExportRequested("pdf");
        QCOMPARE(box.title, QString("Export failed"));
        QCOMPARE(box.text, "Could not write the PDF to:\n" + own);
        QCOMPARE(readAll(own), before);
        QVERIFY(f.events("export_completed").isEmpty());
        QCOMPARE(f.filesIn(f.take).filter(".part").size(), 0);
    }

    // The animated recap: rendered on the pool into a partial file, put in
    // place when done, reported in a box; a failed render keeps the earlier
    // file and leaves nothing behind.
    void animatedRecap()
    {
        Fixture f;
        f.addItems(2);
        f.answer = f.dir.filePath("recap.mp4");
        writeBytes(f.answer, "earlier video");
        BoxSeen box;
        answerNextBox(&box, "OK");
        f.app->onRecapExportRequested("recap_mp4");
        QCOMPARE(f.dialogTitle, QString("Export Animated Recap"));
        QCOMPARE(f.dialogFilter, QString("MP4 video (*.mp4)"));
        QTRY_VERIFY_WITH_TIMEOUT(box.seen, 180000);
        QCOMPARE(box.title, QString("Animated recap"));
        QCOMPARE(box.text, "Saved to " + f.answer);
        QByteArray probe;
        QCOMPARE(test::runProcess("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", f.answer},
                                  &probe),
                 0);
        QVERIFY2(qAbs(probe.trimmed().toDouble() - 4.6) < 0.05, probe.constData());
        QCOMPARE(f.filesIn(f.dir.path()), QStringList {"recap.mp4"});
        QCOMPARE(f.events("export_completed").first().payload.value("format").toString(), QString("recap_mp4"));

        // A picture ffmpeg cannot read: the failure box, the earlier file kept.
        writeBytes(f.answer, "earlier video");
        writeBytes(f.recap.items().first().path, "not a picture");
        BoxSeen failed;
        answerNextBox(&failed, "OK");
        f.app->onRecapExportRequested("recap_mp4");
        QTRY_VERIFY_WITH_TIMEOUT(failed.seen, 180000);
        QCOMPARE(failed.title, QString("Animated recap failed"));
        QVERIFY(failed.text.startsWith("The video renderer could not build the recap MP4."));
        QCOMPARE(readAll(f.answer), QByteArray("earlier video"));
        QCOMPARE(f.filesIn(f.dir.path()), QStringList {"recap.mp4"});

        // No picture on disk at all: a warning, no dialog.
        for (const RecapItem &item : f.recap.items())
            QFile::remove(item.path);
        const int dialogs = f.dialogs;
        BoxSeen none;
        answerNextBox(&none, "OK");
        f.app->onRecapExportRequested("recap_mp4");
        QCOMPARE(none.text, QString("None of this session's snapshot images could be found on disk, so there's nothing "
                                    "to animate."));
        QCOMPARE(f.dialogs, dialogs);
    }

    // The folder chosen for the recap video is gone (a sessions folder that
    // vanished): the failure box names it, and nothing is written.
    void animatedRecapIntoAVanishedFolder()
    {
        Fixture f;
        f.addItems(2);
        const QString gone = f.dir.filePath("gone");
        f.answer = gone + "/recap.mp4";
        BoxSeen failed;
        answerNextBox(&failed, "OK");
        f.app->onRecapExportRequested("recap_mp4");
        QTRY_VERIFY_WITH_TIMEOUT(failed.seen, 180000);
        QCOMPARE(failed.title, QString("Animated recap failed"));
        QVERIFY2(failed.text.contains(gone), qPrintable(failed.text));
        QVERIFY(!QFileInfo::exists(gone));
        QVERIFY(f.events("export_completed").isEmpty());
    }

    // The facade has no recognition: the warning, no file, no event.
    void extractionWithoutRecognition()
    {
        Fixture f;
        f.addItems(2);
        BoxSeen box;
        answerNextBox(&box, "OK");
        f.app->onRecapExtractTextRequested();
        QCOMPARE(box.title, QString("OCR unavailable"));
        QCOMPARE(box.text, QString("Local OCR isn't available on this system."));
        QVERIFY(!QFile::exists(f.take + "/extracted_text.txt"));
        QVERIFY(f.events("ai_action_used").isEmpty());
    }

    // A stand-in recogniser: the file with its headings (pins by number,
    // the rest by position), replaced on a second run; a file that cannot
    // be written is reported with its path.
    void extractionWithRecognition()
    {
        Fixture f;
        f.addItems(4);
        f.app->setOcrEngine(std::make_unique<StandInEngine>());
        const QString output = f.take + "/extracted_text.txt";
        writeBytes(output, "an earlier, longer extract that must go away entirely");
        BoxSeen box;
        answerNextBox(&box, "Show in Folder");
        f.app->onRecapExtractTextRequested();
        QTRY_VERIFY_WITH_TIMEOUT(box.seen, 30000);
        QCOMPARE(box.title, QString("Text extracted"));
        QCOMPARE(box.text, "Saved the session text to:\n" + output);
        QCOMPARE(f.shownInFolder, QStringList {output});
        QCOMPARE(QString::fromUtf8(readAll(output)),
                 QString("Session text extract\n\n"
                         "Pin 1\n-----\nSign in\nForgot password?\n\n"
                         "Pin 2\n-----\nSettings\n\n"
                         "Annotation 3\n------------\n(no text detected)\n\n"
                         "Annotation 4\n------------\nSettings\n\n"));
        const auto used = f.events("ai_action_used");
        QCOMPARE(used.size(), 1);
        QCOMPARE(used.first().payload.value("action").toString(), QString("recap_extract_text"));
        QCOMPARE(used.first().payload.value("thumbnail_count").toString(), QString("4"));

        QVERIFY(QFile::remove(output));
        QVERIFY(QDir().mkpath(output)); // a folder where the file should go
        BoxSeen failed;
        answerNextBox(&failed, "OK");
        f.app->onRecapExtractTextRequested();
        QTRY_VERIFY_WITH_TIMEOUT(failed.seen, 30000);
        QCOMPARE(failed.title, QString("Text not saved"));
        QVERIFY(failed.text.startsWith("Could not write the session text to:\n" + output));
    }

    // The window's viewer reads text with the controller's recogniser, the
    // one the program has (never available) and any that replaces it.
    void viewerUsesTheControllersRecogniser()
    {
        Fixture f;
        SessionViewer *viewer = f.app->mainWindow() ? f.app->mainWindow()->sessionViewer : nullptr;
        QVERIFY(viewer);
        QVERIFY(viewer->ocrEngine());
        QCOMPARE(viewer->ocrEngine(), f.app->ocrEngine());
        QVERIFY(!viewer->canExtractText());
        f.app->setOcrEngine(std::make_unique<StandInEngine>());
        QCOMPARE(viewer->ocrEngine(), f.app->ocrEngine());
        QVERIFY(viewer->canExtractText());
    }

    // "Save snapshots?": Discard deletes the folder through the library
    // and clears the recap; Save or closing the box opens the review; a
    // folder outside the sessions folder is never deleted.
    void saveSnapshotsQuestion_data()
    {
        QTest::addColumn<QString>("press");
        QTest::addColumn<bool>("inside");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("Discard") << "Discard" << true << true;
        QTest::newRow("Save") << "Save" << true << false;
        QTest::newRow("closed") << "" << true << false;
        QTest::newRow("Discard outside the sessions folder") << "Discard" << false << false;
    }
    void saveSnapshotsQuestion()
    {
        QFETCH(QString, press);
        QFETCH(bool, inside);
        QFETCH(bool, deleted);
        Fixture f;
        f.addItems(2);
        const QString folder = inside ? f.take : f.dir.filePath("elsewhere");
        QDir().mkpath(folder);
        BoxSeen box;
        answerNextBox(&box, press);
        f.app->promptSaveSnapshots(folder, 2);
        QCOMPARE(box.title, QString("Save snapshots?"));
        QCOMPARE(box.text, QString("You captured 2 snapshot(s) while mirroring."));
        QCOMPARE(box.informative, QString("Save them as a snapshot session?"));
        QCOMPARE(box.buttons.size(), 2);
        QCOMPARE(QFileInfo::exists(folder), !deleted);
        if (press == "Discard") {
            QVERIFY(f.app->liveRecap()->items().isEmpty());
            QTRY_VERIFY(!f.doubles.log.starting("drawer.loadSessions").isEmpty());
        } else {
            QVERIFY(f.doubles.log.has("viewer.loadSession(" + folder + ")"));
        }
    }

    // ---- the live recap view ----------------------------------------------------

    // Each added item becomes a tile with its delete button and note
    // footer under its image path; a zoom's rectangle is outlined on the
    // thumbnail; without a tile only the placeholder and actions change.
    void itemTiles()
    {
        Fixture f;
        RecapItem zoom;
        zoom.type = "zoom";
        zoom.image = picture(qRgb(20, 20, 20), 640, 360);
        zoom.path = f.take + "/zoom_001.jpg";
        zoom.zoomRect = QRectF(0.25, 0.25, 0.5, 0.5);
        zoom.timestamp = QDateTime::fromMSecsSinceEpoch(1765621800000);
        zoom.userNote = "<p>Look <b>here</b></p>";
        f.app->onRecapItemAdded(zoom);
        QCOMPARE(f.doubles.log.calls,
                 (QStringList {"sidebar.addLiveSnapshotCard(Zoom|0|zoom)",
                               "sidebar.attachRecapDelete(1|" + zoom.path + ")",
                               "sidebar.attachSnapshotTile(1|" + zoom.path + "|Look here)",
                               "sidebar.setRecapPlaceholderVisible(0)", "sidebar.setRecapActionsEnabled(1)"}));
        const QImage thumbnail = f.doubles.sidebar.thumbnails.first();
        QCOMPARE(thumbnail.size(), QSize(320, 180));
        QCOMPARE(QColor(thumbnail.pixel(160, 45)).name(), QString("#ffb300")); // top edge of the rectangle
        QCOMPARE(QColor(thumbnail.pixel(160, 90)).name(), QString("#141414")); // inside: untouched

        f.doubles.log.calls.clear();
        f.doubles.sidebar.makeTiles = false;
        RecapItem pin;
        pin.type = "pin";
        pin.pinNumber = 0;
        pin.path = f.take + "/pin.jpg";
        f.app->onRecapItemAdded(pin);
        QCOMPARE(f.doubles.log.calls,
                 (QStringList {"sidebar.addLiveSnapshotCard(Pinned moment|0|pin)",
                               "sidebar.setRecapPlaceholderVisible(0)", "sidebar.setRecapActionsEnabled(1)"}));
    }

    // The newest folder whose recap.json holds items: an older draft of 3
    // beats a newer one with an empty list and a newest malformed one;
    // other folders are not drafts.
    void draftSearch()
    {
        Fixture f;
        auto draft = [&f](const QString &name, const QByteArray &json) {
            QDir().mkpath(f.root + "/" + name);
            writeBytes(f.root + "/" + name + "/recap.json", json);
        };
        draft("recap_20261210_090000", "{\"items\":[{},{},{}]}");
        draft("recap_20261211_090000", "{\"items\":[]}");
        draft("recap_20261212_090000", "{broken");
        draft("20261213_090000", "{\"items\":[{}]}");
        int count = -1;
        QCOMPARE(f.app->findLatestRecapDraft(&count), f.root + "/recap_20261210_090000");
        QCOMPARE(count, 3);
        QDir(f.root + "/recap_20261210_090000").removeRecursively();
        QCOMPARE(f.app->findLatestRecapDraft(&count), QString());
        QCOMPARE(count, 0);
    }

    // Resuming a draft whose highest pin is 4 loads it into the live recap
    // and makes the next pin 5; "Start fresh" empties everything.
    void resumeOrStartFresh_data()
    {
        QTest::addColumn<QString>("press");
        QTest::addColumn<QList<int>>("pins");
        QTest::addColumn<QString>("informativeStart");
        QTest::addColumn<int>("nextPin"); // 0: numbering untouched
        QTest::newRow("resume pins 2 and 4") << "Resume" << QList<int> {2, 4}
                                             << "You captured 3 snapshots in your previous session." << 5;
        QTest::newRow("resume one zoom") << "Resume" << QList<int> {} << "You captured 1 snapshot in your previous session."
                                         << 0;
        QTest::newRow("start fresh") << "Start fresh" << QList<int> {2} << "You captured 2 snapshots in" << 1;
    }
    void resumeOrStartFresh()
    {
        QFETCH(QString, press);
        QFETCH(QList<int>, pins);
        QFETCH(QString, informativeStart);
        QFETCH(int, nextPin);
        Fixture f;
        const QString folder = f.root + "/recap_20261212_090000";
        writeDraft(folder, pins);
        if (QTest::currentTestFailed())
            return;
        int count = 0;
        QCOMPARE(f.app->findLatestRecapDraft(&count), folder);
        BoxSeen box;
        answerNextBox(&box, press);
        f.app->offerResumeRecap(folder, count);
        QCOMPARE(box.title, QString("Resume last session?"));
        QCOMPARE(box.text, QString("Resume your last session?"));
        QVERIFY2(box.informative.startsWith(informativeStart), qPrintable(box.informative));
        QCOMPARE(box.buttons, (QStringList {"Resume", "Start fresh"}));
        const QStringList resets = f.doubles.log.starting("overlay.resetPinNumbering");
        QCOMPARE(resets, nextPin ? QStringList {QString("overlay.resetPinNumbering(%1)").arg(nextPin)} : QStringList());
        if (press == "Resume") {
            QCOMPARE(f.app->liveRecap()->items().size(), qsizetype(count));
            QVERIFY(f.doubles.log.has("sidebar.setRecapActionsEnabled(1)"));
        } else {
            QVERIFY(f.app->liveRecap()->items().isEmpty());
            QCOMPARE(f.doubles.log.calls.mid(0, 3), (QStringList {"sidebar.clearSession",
                                                                  "sidebar.setRecapPlaceholderVisible(1)",
                                                                  "sidebar.setRecapActionsEnabled(0)"}));
        }
    }

    // The box runs its own event loop: whatever changes while it is up
    // (views dropped or replaced, an item captured, a take started) must
    // neither crash nor load the draft over a recap that is no longer the
    // one asked about.
    void resumeWhileThingsChange_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("press");
        QTest::newRow("views dropped, resume") << "views dropped" << "Resume";
        QTest::newRow("views dropped, fresh") << "views dropped" << "Start fresh";
        QTest::newRow("views replaced") << "views replaced" << "Resume";
        QTest::newRow("item captured, resume") << "item captured" << "Resume";
        QTest::newRow("item captured, fresh") << "item captured" << "Start fresh";
        QTest::newRow("take started") << "take started" << "Resume";
    }
    void resumeWhileThingsChange()
    {
        QFETCH(QString, change);
        QFETCH(QString, press);
        // Outlives the controller that may hold it.
        auto replacement = std::make_unique<LibraryDoubles>();
        Fixture f;
        const QString folder = f.root + "/recap_20261212_090000";
        writeDraft(folder, {2, 4});
        recording::SessionRecap *live = f.app->liveRecap();
        const QString takeFolder = f.root + "/20261213_111500";
        QDir().mkpath(takeFolder);
        BoxSeen box;
        answerNextBox(&box, press, [&] {
            if (change == "views dropped")
                f.app->setLibraryViews({});
            else if (change == "views replaced")
                f.app->setLibraryViews(replacement->views());
            else if (change == "item captured")
                live->addPin(1, picture(qRgb(1, 2, 3)), QPointF(0.2, 0.2));
            else if (change == "take started")
                live->setSessionDir(takeFolder);
        });
        f.app->offerResumeRecap(folder, 3);
        QVERIFY(box.seen);
        // The first views saw nothing after the box.
        QCOMPARE(f.doubles.log.calls, QStringList());
        if (change == "views replaced") {
            QCOMPARE(live->items().size(), qsizetype(3));
            QCOMPARE(replacement->log.starting("overlay.resetPinNumbering"),
                     QStringList {"overlay.resetPinNumbering(5)"});
            QVERIFY(replacement->log.has("sidebar.setRecapActionsEnabled(1)"));
            return;
        }
        QCOMPARE(replacement->log.calls, QStringList());
        if (change == "item captured") {
            QVERIFY(live->waitForPendingWrites(30000));
            QCOMPARE(live->items().size(), qsizetype(1));
            QCOMPARE(live->items().first().pinNumber, 1);
        } else {
            QVERIFY(live->items().isEmpty());
        }
        if (change == "take started")
            QCOMPARE(live->recapDir(), takeFolder);
        else
            QVERIFY(live->recapDir() != QDir::cleanPath(folder));
        // The draft itself is untouched.
        const QJsonObject draft = QJsonDocument::fromJson(readAll(folder + "/recap.json")).object();
        QCOMPARE(draft.value("items").toArray().size(), qsizetype(3));
    }

    // With the window's own overlay (no double): a resumed draft whose
    // highest pin is 4 makes the overlay's next pin 5, a fresh start 1.
    void resumeContinuesTheLiveOverlaysPins()
    {
        Fixture f;
        OverlayWidget *overlay = f.app->liveOverlayWidget();
        QVERIFY(overlay);
        // The window's adoption gave the controller this overlay.
        QCOMPARE(f.adoptedOverlay, static_cast<LiveOverlayInterface *>(overlay));
        LibraryViews views = f.doubles.views();
        views.liveOverlay = f.adoptedOverlay;
        f.app->setLibraryViews(views);
        const QString folder = f.root + "/recap_20261212_090000";
        writeDraft(folder, {2, 4});
        BoxSeen box;
        answerNextBox(&box, "Resume");
        f.app->offerResumeRecap(folder, 3);
        QVERIFY(box.seen);
        QCOMPARE(overlay->nextPinNumber(), 5);
        QSignalSpy pins(overlay, &OverlayWidget::pinPlaced);
        overlay->resize(400, 300);
        overlay->setInteractive(true);
        overlay->setToolMode("pin");
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(30, 30), overlay->mapToGlobal(QPointF(30, 30)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(overlay, &press);
        QCOMPARE(pins.size(), 1);
        QCOMPARE(pins.first().first().toInt(), 5);
        f.app->startFreshRecap();
        QCOMPARE(overlay->nextPinNumber(), 1);
    }

    // A mirror take that ends with recap items asks for their summary once,
    // a moment after the stop, under the take's folder name; a take that
    // starts before that moment drops the earlier request; a take whose
    // recap is empty asks nothing.
    void takeEndAsksForTheSummary()
    {
        test::HttpTestServer server;
        server.addEventStream("/api/v1/ai/analyse", {QByteArray("data: {\"type\":\"done\"}\n\n")});
        QVERIFY(server.start());
        QTemporaryDir dir;
        const QString root = dir.path() + "/sessions";
        QDir().mkpath(root);
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), root}});
        VelmarinthApp app;
        VelmarinthApp::Timings timings;
        timings.recapSummaryDelayMs = 1500;
        app.setTimings(timings);
        LibraryDoubles doubles;
        app.setLibraryViews(doubles.views());
        app.bindSidebarToRecap(app.liveRecap());
        app.aiService()->setBackendUrl(server.baseUrl());
        app.aiService()->setAccessToken("test-token");
        app.frameCapture()->updateFrame(picture(qRgb(40, 80, 120), 640, 360));
        recording::SessionRecorder *recorder = app.sessionRecorder();
        QVERIFY(recorder);
        recording::SessionRecap *live = app.liveRecap();
        const auto take = [&](bool withItem) {
            const bool started = !recorder->startRecording().isEmpty();
            if (!started)
                return QString();
            app.onRecordingStarted();
            if (withItem)
                live->addPin(int(live->items().size()) + 1, picture(qRgb(200, 30, 30)), QPointF(0.5, 0.5));
            const QString folder = recorder->sessionDir();
            recorder->stopRecording(true);
            app.onRecordingStopped();
            return QFileInfo(folder).fileName();
        };

        // Two quick takes: only the second one's request goes out.
        const QString first = take(true);
        QVERIFY(!first.isEmpty());
        const QString second = take(true);
        QVERIFY(!second.isEmpty());
        QVERIFY(second != first);
        QCOMPARE(summaryRequests(server), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(summaryRequests(server), QStringList {second}, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!app.aiService()->isBusy(), 10000);
        QTest::qWait(1800);
        QCOMPARE(summaryRequests(server), QStringList {second});

        // A take on its own: exactly one request, for it.
        const QString third = take(true);
        QVERIFY(!third.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(summaryRequests(server), (QStringList {second, third}), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!app.aiService()->isBusy(), 10000);
        QTest::qWait(1800);
        QCOMPARE(summaryRequests(server).size(), 2);

        // An empty recap: nothing to summarise.
        live->clear();
        QVERIFY(!take(false).isEmpty());
        QTest::qWait(2000);
        QCOMPARE(summaryRequests(server).size(), 2);
    }

    // A summary request on an empty recap does nothing; without a ready AI
    // service it only warns (no card, no event).
    void summaryRequest()
    {
        Fixture f;
        test::LogCapture log;
        f.app->onRecapSummaryRequested();
        QCOMPARE(log.count("Recap Summary: AI service unavailable"), 0);
        f.addItems(2);
        f.doubles.log.calls.clear();
        f.app->onRecapSummaryRequested();
        QCOMPARE(log.count("Recap Summary: AI service unavailable"), 1);
        QVERIFY(f.doubles.log.starting("sidebar.addAiFeedCard").isEmpty());
        QVERIFY(f.events("ai_action_used").isEmpty());

        // Ready (a token; the request itself goes to a refused port): the
        // summary card, then the event with the item count.
        f.app->aiService()->setAccessToken("test-token");
        f.app->onRecapSummaryRequested();
        QCOMPARE(f.doubles.log.starting("sidebar.addAiFeedCard"),
                 QStringList {QString("sidebar.addAiFeedCard(session_summary|Session Summary||%1)")
                                  .arg(VelmarinthApp::aiCardHue())});
        const auto used = f.events("ai_action_used");
        QCOMPARE(used.size(), 1);
        QCOMPARE(used.first().payload.value("action").toString(), QString("recap_summary"));
        QCOMPARE(used.first().payload.value("thumbnail_count").toString(), QString("2"));
    }
};

VELMARINTH_TEST_MAIN(TestControllerRecap)
#include "tst_controller_recap.moc"
