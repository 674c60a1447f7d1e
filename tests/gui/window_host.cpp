// Hosts the main window as the program builds it, for driving it with real
// key presses and mouse moves on an X server:
//   window_host [--frameless]
// Prints one JSON line per event on standard output: {"ready": …} once the
// window is on screen, {"signal": name, "args": […]} for every signal of
// the window, {"unhandledKey": key, "modifiers": n} for a key press the
// window left to its base class, and {"reply": command, …} for each command
// read from standard input, one per line:
//   page N      show page N (0 sign-in, 1 console, 2 stage, 3 settings)
//   state       the window's state and the screen rectangles of its parts
//   zoom F      zoom the live view to F
//   phone W H   live console showing a W x H picture, the live overlay over
//               it (its signals logged too), Focus Mode available; entering
//               Focus Mode fits the window to that size, as the controller does
//   focus       enter Focus Mode (turning the setting on)
//   leave       leave Focus Mode
//   safearea    toggle the tools capsule's safe-area guides
//   fullscreen  go full screen
//   quit        end the program

#include "app/shell/Application.h"
#include "gui/DarkTooltip.h"
#include "gui/FloatingToolbar.h"
#include "gui/FocusTopBar.h"
#include "gui/MainWindow.h"
#include "gui/OverlayWidget.h"
#include "media/VideoWidget.h"
#include "stage/ShortcutsSheet.h"
#include "stage/StageToolsCapsule.h"

#include <QApplication>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <unistd.h>

using namespace velmarinth;

namespace {

// Compact JSON holds no raw line break (one inside a string is written as an escape), so each call
// gives exactly one line and a reader can split the output at newlines.
void emitLine(const QJsonObject &object)
{
    std::printf("%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
    // Standard output is block buffered when it goes to a pipe. Without the flush, a test waiting
    // for a reply would hang until the buffer filled.
    std::fflush(stdout);
}

// Gives [x, y, width, height] in screen coordinates. A null widget gives an empty array, so
// callers can pass optional parts unchecked. A hidden widget still yields its last geometry, so a
// rectangle alone does not prove that the part is on screen.
QJsonArray globalRect(const QWidget *w)
{
    if (!w)
        return {};
    const QPoint topLeft = w->mapToGlobal(QPoint(0, 0));
    return {topLeft.x(), topLeft.y(), w->width(), w->height()};
}

// Reports every key press the window does not take itself.
class HostWindow : public MainWindow {
public:
    using MainWindow::MainWindow;

protected:
    // The base class runs first because its verdict is what gets reported: QWidget's own handler
    // ignores a key it has no use for, which clears the accepted flag. The flag is left as found,
    // so the event goes on as it would without this class.
    void keyPressEvent(QKeyEvent *event) override
    {
        MainWindow::keyPressEvent(event);
        if (!event->isAccepted())
            emitLine({{"unhandledKey", event->key()}, {"modifiers", int(event->modifiers())}});
    }
};

// Logs each signal of the window with its arguments.
void logSignals(MainWindow *w)
{
    // Captures nothing, so each connection below can hold its own copy after this function has
    // returned.
    const auto log = [](const char *name, const QJsonArray &args) {
        emitLine({{"signal", QLatin1String(name)}, {"args", args}});
    };
    using Plain = void (MainWindow::*)();
    // The member pointer type fixes the signature to no arguments, so a signal that carries a
    // value does not fit in this table and needs an entry further down. A new signal of the window
    // stays unlogged until it is added here or below.
    const std::pair<Plain, const char *> plain[] = {
        {&MainWindow::snapshotsTabClicked, "snapshotsTabClicked"},
        {&MainWindow::exportRequested, "exportRequested"},
        {&MainWindow::directorRequested, "directorRequested"},
        {&MainWindow::undoRequested, "undoRequested"},
        {&MainWindow::redoRequested, "redoRequested"},
        {&MainWindow::toggleRecordingRequested, "toggleRecordingRequested"},
        {&MainWindow::screenshotRequested, "screenshotRequested"},
        {&MainWindow::pauseRecordingRequested, "pauseRecordingRequested"},
        {&MainWindow::stopRecordingRequested, "stopRecordingRequested"},
        {&MainWindow::clearOverlaysRequested, "clearOverlaysRequested"},
        {&MainWindow::quitRequested, "quitRequested"},
        {&MainWindow::endSessionRequested, "endSessionRequested"},
        {&MainWindow::showWelcomeWizardRequested, "showWelcomeWizardRequested"},
        {&MainWindow::checkForUpdatesRequested, "checkForUpdatesRequested"},
        {&MainWindow::aiReportRequested, "aiReportRequested"},
        {&MainWindow::openEditorRequested, "openEditorRequested"},
        {&MainWindow::libraryDrawerRequested, "libraryDrawerRequested"},
        {&MainWindow::focusModeExited, "focusModeExited"},
        {&MainWindow::focusModeEntered, "focusModeEntered"},
    };
    // The init capture copies the name pointer into the lambda, since C++17 does not allow
    // capturing a structured binding directly. The pointer outlives the local table because it
    // refers to a string literal.
    for (const auto &[signal, name] : plain)
        QObject::connect(w, signal, w, [log, name = name] { log(name, {}); });
    using Flag = void (MainWindow::*)(bool);
    const std::pair<Flag, const char *> flags[] = {
        {&MainWindow::snapshotsRailToggled, "snapshotsRailToggled"},
        {&MainWindow::sidebarVisibilityChanged, "sidebarVisibilityChanged"},
        {&MainWindow::focusModeChanged, "focusModeChanged"},
        {&MainWindow::focusModeAvailableChanged, "focusModeAvailableChanged"},
    };
    // The bool becomes the single element of the args array, for example
    // {"args":[true],"signal":"focusModeChanged"}.
    for (const auto &[signal, name] : flags)
        QObject::connect(w, signal, w, [log, name = name](bool value) { log(name, {value}); });
    QObject::connect(w, &MainWindow::showInVideoRequested, w, [log](double t) { log("showInVideoRequested", {t}); });
    // The page goes out as its enum number, in the same form as "page" in the state reply, so the
    // two can be compared.
    QObject::connect(w, &MainWindow::pageChanged, w, [log](MainWindow::Page p) { log("pageChanged", {int(p)}); });
    QObject::connect(w, &MainWindow::connectionStatusChanged, w,
                     [log](const QString &s) { log("connectionStatusChanged", {s}); });
}

// The live overlay over the picture of the live view (the whole view while
// it shows none), as the controller lays it: in Focus Mode the window shows
// only the picture, so effects at the overlay's edges (the zoom badge) must
// lie on it.
class OverlayFollower : public QObject {
public:
    // Being a child of the overlay, the follower is deleted with it, and Qt then drops both the
    // event filter and the connection. The closing call lays the overlay out at once instead of
    // waiting for the first change of the view.
    OverlayFollower(VideoWidget *view, QWidget *overlay) : QObject(overlay), m_view(view), m_overlay(overlay)
    {
        view->installEventFilter(this);
        QObject::connect(view, &VideoWidget::videoRectChanged, this, [this] { follow(); });
        follow();
    }
    // A widget's geometry is already updated when its move or resize event arrives, so follow()
    // can read it from here. Returning false lets the view handle the event itself as well.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Move || event->type() == QEvent::Show)
            follow();
        return false;
    }

private:
    void follow()
    {
        // The picture's rectangle is relative to the view, while setGeometry wants the coordinates
        // of the overlay's parent, hence the added view position. With the view at (10, 20) and a
        // 300 x 600 picture at (5, 0) inside it, the overlay lands at (15, 20) with size 300 x
        // 600. This holds as long as view and overlay are placed in the same parent coordinates.
        const QRect picture = m_view->videoRect();
        m_overlay->setGeometry(picture.isEmpty() ? m_view->geometry()
                                                 : QRect(m_view->pos() + picture.topLeft(), picture.size()));
        // Keeps the overlay above its siblings, so that it is drawn over the view and receives the
        // mouse.
        m_overlay->raise();
    }

    VideoWidget *m_view;
    QWidget *m_overlay;
};

// Null until the first "phone" command creates the overlay; it belongs to its parent widget. While
// it is null, the state reply has no "overlay" entry.
OverlayWidget *g_overlay = nullptr;
// A default QSize is invalid, which tells the focusModeEntered handler in main that no "phone"
// command has come yet and the window is to be left at its size.
QSize g_phone;

// Called once, when the overlay is created; a second call would connect everything again and print
// each signal twice. Points are logged just as the signal carries them, without the conversion to
// screen coordinates that overlayState makes for the stroke.
void logOverlaySignals(OverlayWidget *o)
{
    const auto log = [](const char *name, const QJsonArray &args) {
        emitLine({{"signal", QLatin1String(name)}, {"args", args}});
    };
    QObject::connect(o, &OverlayWidget::clickRecorded, o,
                     [log](QPoint p) { log("clickRecorded", {p.x(), p.y()}); });
    QObject::connect(o, &OverlayWidget::pinPlaced, o,
                     [log](int n, QPoint p) { log("pinPlaced", {n, p.x(), p.y()}); });
    // Widening to double keeps the float's exact value, so 1.1f is printed as about 1.1000000238.
    // Compare zoom values with a tolerance.
    QObject::connect(o, &OverlayWidget::zoomChanged, o, [log](float z) { log("zoomChanged", {double(z)}); });
    QObject::connect(o, &OverlayWidget::annotationCompleted, o, [log] { log("annotationCompleted", {}); });
    QObject::connect(o, &OverlayWidget::spotlightCommitted, o, [log] { log("spotlightCommitted", {}); });
    QObject::connect(o, &OverlayWidget::pinsCleared, o, [log] { log("pinsCleared", {}); });
}

QJsonObject overlayState(const OverlayWidget *o)
{
    QJsonArray shapes;
    // Shapes are given as the enum numbers of their kinds, in the order the ink holds them, so the
    // length of the array is also the number of shapes.
    for (const InkShape &shape : o->ink().shapes())
        shapes.append(int(shape.kind));
    QJsonArray pins;
    for (const OverlayWidget::LivePin &pin : o->pins())
        pins.append(pin.number);
    // The stroke being drawn, on the screen: a test pacing a drag waits for
    // each corner to arrive rather than for a guessed time.
    QJsonArray stroke;
    for (const QPointF &p : o->ink().strokePoints()) {
        // Stroke points are relative to the overlay and fractional. They are rounded to whole
        // pixels before the mapping, so (10.6, 20.2) becomes (11, 20) plus the overlay's screen
        // origin, and a comparison must allow for that rounding.
        const QPoint g = o->mapToGlobal(p.toPoint());
        stroke.append(QJsonArray{g.x(), g.y()});
    }
    return {{"pins", pins},
            {"shapes", shapes},
            {"stroke", stroke},
            {"spotlight", o->isSpotlightActive()},
            {"zoomed", o->isZoomed()},
            {"zoom", double(o->zoomLevel())},
            {"rect", globalRect(o)}};
}

// Collects the reply to "state" without changing page or mode. Parts that may not exist yet are
// checked before use, and their entries are then missing or empty, so a test must allow for absent
// keys.
QJsonObject stateOf(MainWindow &window)
{
    QJsonObject state;
    state.insert(QStringLiteral("page"), int(window.currentPage()));
    state.insert(QStringLiteral("title"), window.windowTitle());
    state.insert(QStringLiteral("stageView"), window.stageView);
    state.insert(QStringLiteral("railExpanded"), window.railExpanded);
    state.insert(QStringLiteral("sidebarOpen"), window.sidebarOpen);
    state.insert(QStringLiteral("fullScreen"), window.isFullScreen());
    // The native window of the moment: entering and leaving Focus Mode make
    // a new one (for its visual).
    state.insert(QStringLiteral("winId"), QString::number(window.windowHandle() ? window.windowHandle()->winId() : window.winId()));
    state.insert(QStringLiteral("minimumSize"), QJsonArray{window.minimumWidth(), window.minimumHeight()});
    state.insert(QStringLiteral("window"), globalRect(&window));
    state.insert(QStringLiteral("zoom"), double(window.videoWidget->zoomLevel()));
    // isVisible() is false also when some ancestor is hidden, so these flags say whether the part
    // is really shown on the current page.
    state.insert(QStringLiteral("slideHeaderVisible"), window.slideHeaderContainer->isVisible());
    state.insert(QStringLiteral("emptyGuideHintVisible"), window.emptyGuideHint->isVisible());
    state.insert(QStringLiteral("helpVisible"), window.shortcutsHelpDialog && window.shortcutsHelpDialog->isVisible());
    QJsonObject rects;
    // Writes into the local rects object by reference; a null widget ends up as an empty array
    // under its name.
    const auto add = [&rects](const char *name, const QWidget *w) { rects.insert(QLatin1String(name), globalRect(w)); };
    add("editorHeader", window.editorHeader);
    add("libraryPill", window.libraryPill);
    add("headerTitle", window.headerTitle);
    add("videoButton", window.videoButton);
    add("guideButton", window.guideButton);
    add("exportPill", window.exportPill);
    add("doneButton", window.doneButton);
    add("slideHeader", window.slideHeaderContainer);
    add("slideTitle", window.slideTitleLabel);
    add("emptyGuideHint", window.emptyGuideHint);
    add("videoStack", window.videoStackContainer);
    // Looked up by object name, as no member is used for it. If there is no such child, findChild
    // returns null and the rectangle is empty.
    add("recapRail", window.findChild<QWidget *>(QStringLiteral("stageReviewRecapRail")));
    // The help dialog's rectangle and its section labels are reported only while it is open, so
    // "helpSections" is missing otherwise.
    if (window.shortcutsHelpDialog && window.shortcutsHelpDialog->isVisible()) {
        add("helpDialog", window.shortcutsHelpDialog);
        QJsonArray sections;
        for (const QLabel *label : window.shortcutsHelpDialog->findChildren<QLabel *>(QStringLiteral("shortcutSection")))
            sections.append(QJsonObject{{"text", label->text()}, {"rect", globalRect(label)}});
        state.insert(QStringLiteral("helpSections"), sections);
    }
    state.insert(QStringLiteral("stageSheetVisible"),
                 window.stageShortcutsSheet && window.stageShortcutsSheet->isVisible());
    // This one check also covers the shortcuts sheet and the safe-area overlay, which are used
    // below without their own: the three have to exist together.
    if (window.toolsCapsule) {
        add("toolsCapsule", window.toolsCapsule);
        add("stageSheetCard", window.stageShortcutsSheet->card());
        // The buttons are told apart by their text or object name, so changing the "+" label or
        // the name "stageToolMono" would make these entries vanish without an error. If several
        // buttons match, the last one found overwrites the others.
        for (QPushButton *b : window.toolsCapsule->findChildren<QPushButton *>()) {
            if (b->text() == QLatin1String("+"))
                add("capsuleZoomIn", b);
            else if (b->objectName() == QLatin1String("stageToolMono")) {
                add("capsuleFit", b);
                state.insert(QStringLiteral("capsuleZoomText"), b->text());
            }
        }
        state.insert(QStringLiteral("capsuleInSlideHeader"), window.slideHeaderContainer->isAncestorOf(window.toolsCapsule));
        // isHidden() reports an explicit hide of the button itself, whatever its ancestors do.
        // With isVisible() the capsule would seem compact whenever its page is not showing.
        state.insert(QStringLiteral("capsuleCompact"), window.toolsCapsule->deviceFrameButton()->isHidden());
        state.insert(QStringLiteral("safeAreaVisible"), window.safeAreaOverlay->isVisible());
    }
    // Inserting stores a copy of the object, so this must come after the last add(); a later one
    // would not reach the reply.
    state.insert(QStringLiteral("rects"), rects);
    state.insert(QStringLiteral("focusModeActive"), window.focusModeActive);
    state.insert(QStringLiteral("geometry"), QJsonArray{window.geometry().x(), window.geometry().y(),
                                                        window.geometry().width(), window.geometry().height()});
    // The rectangle is relative to the video widget and is mapped to the screen below. An empty
    // array means that the live view shows no picture.
    const QRect picture = window.liveVideoRect();
    state.insert(QStringLiteral("picture"),
                 picture.isEmpty() ? QJsonArray()
                                   : QJsonArray{window.videoWidget->mapToGlobal(picture.topLeft()).x(),
                                                window.videoWidget->mapToGlobal(picture.topLeft()).y(), picture.width(),
                                                picture.height()});
    if (window.focusTopBar)
        state.insert(QStringLiteral("topBar"), QJsonObject{{"visible", window.focusTopBar->isVisible()},
                                                           {"revealed", window.focusTopBar->isRevealed()},
                                                           {"rect", globalRect(window.focusTopBar)},
                                                           {"close", globalRect(window.focusTopBar->closeButton())}});
    state.insert(QStringLiteral("toolbar"), QJsonObject{{"visible", window.floatingToolbar->isVisible()},
                                                        {"rect", globalRect(window.floatingToolbar)}});
    if (g_overlay)
        state.insert(QStringLiteral("overlay"), overlayState(g_overlay));
    return state;
}

} // namespace

// Builds the window, then lets the event loop drive everything: key and mouse events, signals and
// commands all run on this one thread. The lambdas capture locals of main by reference, which
// works because exec() returns before those are destroyed.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    applyApplicationIdentity();
    // Read through the application object, whose constructor has already taken out the options Qt
    // handles itself.
    const bool frameless = app.arguments().contains(QStringLiteral("--frameless"));

    HostWindow window(frameless);
    MainWindow::applyAppStyleSheet();
    DarkTooltip::install();
    // Connected before the window is shown, so that signals sent during showing are logged too.
    logSignals(&window);
    // Direct connections run in the order they were made. The "focusModeEntered" line from
    // logSignals is therefore printed before the window is resized here, and signals caused by the
    // resizing come after it.
    QObject::connect(&window, &MainWindow::focusModeEntered, &window, [&window] {
        if (g_phone.isValid())
            window.adaptFocusGeometry(g_phone.width(), g_phone.height());
    });
    window.show();
    window.raise();
    window.activateWindow();

    // Reading through a notifier keeps the event loop free, so the window goes on handling input
    // and painting between commands.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        // One read per activation, so the call does not block waiting for more. If over 256 bytes
        // are waiting, the descriptor stays readable and the notifier fires again for the rest.
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // End of input or a read error ends the program, so it does not outlive a test that closes
        // the pipe. The notifier is switched off first because a descriptor at its end stays
        // readable and would keep firing.
        if (n <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        // A read can end in the middle of a line or bring several. After "page 1\nsta" the loop
        // runs "page 1" and leaves "sta" in pending for the next read. Decoding only whole lines
        // also keeps a split UTF-8 character intact.
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end)).trimmed();
            // Taken out before the command runs, because processEvents() below may activate the
            // notifier again and enter this handler a second time. The nested run must not find
            // the same line still waiting.
            pending.remove(0, end + 1);
            const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (words.isEmpty())
                continue;
            const QString command = words.first();
            // The word count is part of the match: "page" without a number falls through to the
            // error reply at the end of the chain.
            if (command == QLatin1String("page") && words.size() == 2) {
                // toInt() gives 0 for text that is not a number, so that shows the sign-in page.
                // Numbers other than 0, 1 and 2 show the settings.
                switch (words.at(1).toInt()) {
                case 0: window.showWelcome(); break;
                case 1: window.showMainPage(); break;
                case 2: window.showStage(); break;
                default: window.showStageSettings(); break;
                }
                // Lets queued layout and paint events run before the reply, so a test that acts on
                // the reply meets the new page.
                QApplication::processEvents();
                emitLine({{"reply", command}});
            } else if (command == QLatin1String("state")) {
                // Pending events are handled first, so that the state includes changes that
                // earlier commands have only queued.
                QApplication::processEvents();
                QJsonObject state = stateOf(window);
                state.insert(QStringLiteral("reply"), command);
                emitLine(state);
            } else if (command == QLatin1String("zoom") && words.size() == 2) {
                // The reply only confirms that the call was made; the zoom in effect is the "zoom"
                // entry of the state.
                window.videoWidget->setZoom(words.at(1).toFloat(), 0.5f, 0.5f);
                emitLine({{"reply", command}});
            } else if (command == QLatin1String("phone") && words.size() == 3) {
                // Kept beyond this command, since entering Focus Mode later fits the window to it.
                g_phone = QSize(words.at(1).toInt(), words.at(2).toInt());
                QImage phone(g_phone, QImage::Format_RGB32);
                // A QImage created from a size has undefined pixels until it is filled.
                phone.fill(qRgb(40, 60, 200));
                window.showMainPage();
                window.setMainPageLive(true);
                window.videoWidget->updateFrame(phone);
                // The overlay is made and connected once. A later "phone" command reuses it and
                // only changes the remembered size and the view's frame.
                if (!g_overlay) {
                    g_overlay = new OverlayWidget(window.contentArea);
                    // Not stored, because the constructor makes it a child of the overlay, which
                    // deletes it.
                    new OverlayFollower(window.videoWidget, g_overlay);
                    g_overlay->setInteractive(true);
                    // Captured by value: the lambda's own QImage shares the pixel data and keeps
                    // it alive after the local variable is gone.
                    g_overlay->setFrameProvider([phone] { return phone; });
                    g_overlay->show();
                    window.attachLiveOverlay(g_overlay);
                    // Comes last, so signals the overlay sends while it is being set up are not
                    // logged.
                    logOverlaySignals(g_overlay);
                }
                window.setFocusModeAvailable(true);
                QApplication::processEvents();
                emitLine({{"reply", command}});
            } else if (command == QLatin1String("focus")) {
                window.activateFocusModeAndEnable(FocusModeReason::Console);
                // Follows any signal lines printed during the call, but does not wait for the X
                // server to finish with the window. Ask for "state" to see the outcome.
                emitLine({{"reply", command}});
            } else if (command == QLatin1String("leave")) {
                window.deactivateFocusMode();
                emitLine({{"reply", command}});
            } else if (command == QLatin1String("safearea")) {
                // The capsule's safe-area toggle is hidden on this page; its
                // click goes through the same signal the window listens to.
                window.toolsCapsule->safeAreaButton()->click();
                emitLine({{"reply", command}});
            } else if (command == QLatin1String("fullscreen")) {
                window.showFullScreen();
                emitLine({{"reply", command}});
            } else if (command == QLatin1String("quit")) {
                // Sends no reply; the end of the program is the answer. quit() returns here, so
                // commands already waiting in pending are still carried out before exec() ends.
                app.quit();
            } else {
                // Also reached by a known command with the wrong number of words: "phone 390" has
                // two where three are needed, and is reported as unknown.
                emitLine({{"reply", command}, {"error", QStringLiteral("unknown command")}});
            }
        }
    });

    // Ready once the window has been mapped and painted.
    QTimer::singleShot(300, &app, [&] {
        QApplication::processEvents();
        // The window id is sent as text, as in the state reply, because a JSON number may be read
        // as a double and lose digits of a large id.
        emitLine({{"ready", true}, {"winId", QString::number(window.winId())}});
    });
    // On return the locals go in reverse order, so the notifier and the window are destroyed
    // before the QApplication that widgets need.
    return app.exec();
}
