/*
 * Builds the tour's cards once in the constructor and walks the user through them on a stacked
 * widget, with the permission card taken out and built anew for each showing. Page order lives in
 * two parallel lists, the stack and m_screenIds, so an index found in one is used directly in the
 * other and both must change together. A showing starts in showForTrigger, moves on through
 * onPrimaryClicked and goToScreen, and ends from the card buttons in finish, which records the
 * reason before it tells listeners and closes. Permission answers, immediate or delayed, update
 * m_permissionRows first, and the visible rows are then rebuilt from that list.
 */
#include "gui/StartupWizard.h"

#include "platform/permission/DevicePermission.h"

#include <QApplication>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMovie>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QVersionNumber>

#include <algorithm>

namespace velmarinth {

// Warnings about the card art go to this category, so logging rules can switch them separately
// from the rest of the program.
Q_LOGGING_CATEGORY(lcWizard, "velmarinth.wizard")

namespace {

// Fits the visual area exactly in height: buildCard fixes that area at 240 and buildVisual takes 8
// off at the top and bottom, leaving 224. Change the three values together.
const QSize kArtSize(440, 224);
// Shared by buildCard, which names the label, and setFirstHeadline, which finds it again by this
// name. The dialog's style sheet spells the same name out as a selector, so a rename has to reach
// that too.
const char *const kHeadlineName = "headlineLabel";

// Starts from the application font to keep its family and changes size and weight alone. Weights
// are the CSS-like numbers, 400 for normal and 700 for bold. Without an application object the
// default QFont is the base.
QFont wizardFont(int pointSize, int weight)
{
    QFont font = qApp ? QApplication::font() : QFont();
    font.setPointSize(pointSize);
    font.setWeight(QFont::Weight(weight));
    return font;
}

// Every key other than "camera" maps to the microphone, "network" included, so callers must sort
// out the device keys before they come here.
platform::DeviceAccess accessFor(const QString &key)
{
    return key == QLatin1String("camera") ? platform::DeviceAccess::Camera : platform::DeviceAccess::Microphone;
}

// Translates the platform's answer into the numbers PermissionRow::status uses. The switch has no
// default, so compilers that check enum switches can point out a newly added status, which would
// otherwise be treated as not asked yet.
int statusOf(platform::PermissionStatus status)
{
    switch (status) {
    case platform::PermissionStatus::Granted:
        return 1;
    case platform::PermissionStatus::Denied:
        return 0;
    case platform::PermissionStatus::Undetermined:
        break;
    }
    return -1;
}

} // namespace

StartupWizard::StartupWizard(QWidget *parent)
    : QDialog(parent)
    , m_clock(steadyClock())
{
    // The frameless, translucent window lets the half-transparent black from paintEvent show the
    // main window behind it; on an opaque window the dimming would be a plain dark sheet.
    setWindowFlag(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setModal(true);
    // Never drawn (no frame), but names the window to the desktop.
    setWindowTitle(tr("Welcome to Velmarinth"));

    // Local network is the one required row, so it alone can make showForTrigger add the
    // permission screen. The keys are compared as plain strings throughout, and also go out in
    // signals and telemetry, so they must not be translated.
    m_permissionRows = {
        {QStringLiteral("microphone"), tr("Microphone"), tr("Optional, for narrating recordings"), false, -1},
        {QStringLiteral("camera"), tr("Camera"), tr("Optional, for showing your face in recordings"), false, -1},
        {QStringLiteral("network"), tr("Local network"), tr("Required for AirPlay discovery"), true, -1},
    };

    m_stack = new QStackedWidget(this);
    // Kept because a version bump overwrites the label's text, and the next ordinary showing needs
    // the original back.
    m_firstHeadline = twoToneHeadline(tr("Record your screen, a window, a region —"), tr("or your iPhone."));
    m_stack->addWidget(buildCard(
        buildVisual(QStringLiteral(":/wizard/screen1.svg")), m_firstHeadline,
        tr("Capture exactly what you want to show. Mirror your iPhone over AirPlay and retake as often as you like."),
        tr("Show me how"), QString(),
        tr("By using Velmarinth, usage data helps us improve the app — linked to your account if you sign in. "
           "Change this in Settings → Privacy.")));
    // Each append must follow the addWidget of the same page, since the position in this list is
    // the page's index in the stack.
    m_screenIds.append(1);
    m_stack->addWidget(buildCard(
        buildVisual(QStringLiteral(":/wizard/screen2.svg")),
        twoToneHeadline(tr("Smart Capture films every click"), tr("like a pro.")),
        tr("It zooms in on every click automatically and saves key moments as snapshots. "
           "Change or remove any effect later."),
        tr("Next"), QString(), QString()));
    m_screenIds.append(2);
    m_stack->addWidget(buildCard(
        buildVisual(QStringLiteral(":/wizard/screen3.svg")), twoToneHeadline(tr("Edit by typing —"), tr("or by dragging.")),
        tr("Type “blur my email and hide the camera”, or drag effect chips on the timeline. Undo is one click."),
        tr("Next"), QString(), QString()));
    m_screenIds.append(3);
    m_stack->addWidget(buildCard(
        buildVisual(QStringLiteral(":/wizard/screen4.svg")),
        twoToneHeadline(tr("One take."), tr("A video, slides, and a guide.")),
        tr("Export MP4 up to 4K in any shape — or a guide as PDF or PowerPoint, steps written for you."),
        tr("Start recording"), tr("Sign in"), QString()));
    // Id 4 marks the closing screen: onPrimaryClicked ends the tour there instead of advancing.
    // This is also the one card given a secondary text, and so the one with a sign-in button.
    m_screenIds.append(4);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_stack, 0, Qt::AlignCenter);

    // The program's application-wide sheet gives every widget a dark
    // background and a 16 px font, which would fill the card's rounded
    // corners and the permission rows' area and override the tour's fonts.
    // The dialog's own sheet takes precedence over it.
    setStyleSheet(QStringLiteral("QStackedWidget, QWidget#permissionRows { background: transparent; }"
                                 "QLabel#headlineLabel { font-size: 22pt; font-weight: 700; }"
                                 "QLabel#bodyLabel { font-size: 13pt; font-weight: 400; }"
                                 "QLabel#footerLabel { font-size: 10pt; font-weight: 400; }"));

    // The fallback size serves a dialog without a parent; with one, showForTrigger and showEvent
    // set the geometry again.
    resize(parent ? parent->size() : QSize(900, 700));
}

// Set the clock before showForTrigger. The start times already taken are not converted, so a
// change during a showing would subtract readings of two different clocks. An empty function
// selects the steady clock, which lets now() call m_clock without a check.
void StartupWizard::setClock(MonotonicClock clock)
{
    m_clock = clock ? std::move(clock) : steadyClock();
}

qint64 StartupWizard::now() const
{
    return m_clock();
}

QString StartupWizard::triggerName(int trigger)
{
    switch (trigger) {
    case FirstLaunch:
        return QStringLiteral("first_launch");
    case VersionBump:
        return QStringLiteral("version_bump");
    case Manual:
        return QStringLiteral("manual");
    default:
        return QStringLiteral("unknown");
    }
}

// Parsing stops at the first part that is not a number: "3.2.1-beta" gives 3, while "beta" has no
// segments and gives 0.
int StartupWizard::runningMajorVersion()
{
    const QVersionNumber version = QVersionNumber::fromString(QCoreApplication::applicationVersion());
    return version.segmentCount() > 0 ? version.majorVersion() : 0;
}

// Both parts are escaped because the label renders rich text, and a "<" or "&" in a translation
// would otherwise be read as markup. The four values go in through a single arg call, so a "%1"
// inside a headline is not taken for a placeholder.
QString StartupWizard::twoToneHeadline(const QString &first, const QString &second)
{
    return QStringLiteral("<span style=\"color:%1;\">%2 </span><span style=\"color:%3; font-style:italic; "
                          "font-family:'New York','Times New Roman',serif;\">%4</span>")
        .arg(QStringLiteral("#FFFFFF"), first.toHtmlEscaped(), QStringLiteral("#9B8AFB"), second.toHtmlEscaped());
}

// Returns 0, which is no screen's id, when the stack has no current page or the page has no entry
// in the list.
int StartupWizard::currentScreenId() const
{
    const int index = m_stack->currentIndex();
    return index >= 0 && index < m_screenIds.size() ? m_screenIds.at(index) : 0;
}

void StartupWizard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Replaces what is there: a region painted again (under a child that
    // repaints) must not darken twice.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    // Alpha 190 of 255 covers about 75 percent. Blended over itself once more it would reach about
    // 238, or 93 percent, which is the visible patch the source mode prevents.
    painter.fillRect(rect(), QColor(0, 0, 0, 190));
}

void StartupWizard::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    // Centres the stack by hand after the base class has handled the resize: a 900 x 700 dialog
    // with a 640 x 600 stack puts it at 130, 50. If the stack is larger than the dialog the offset
    // would be negative, so it is held at 0 and the card's top left corner stays in view.
    int x = (width() - m_stack->width()) / 2;
    int y = (height() - m_stack->height()) / 2;
    m_stack->move(x < 1 ? 0 : x, y < 1 ? 0 : y);
}

void StartupWizard::showEvent(QShowEvent *event)
{
    // The base class may place the dialog itself when it is shown, so the owner's geometry is
    // applied after it. This also covers a show that did not come through showForTrigger. The
    // owner is expected to be a top-level window, whose geometry is in screen coordinates like the
    // dialog's.
    QDialog::showEvent(event);
    if (QWidget *owner = parentWidget())
        setGeometry(owner->geometry());
}

// Returns a card without a parent; the stack takes ownership when the page is added. The headline
// must be rich text from twoToneHeadline, while body and footer are shown literally. An empty
// secondary or footer leaves out that element together with its spacing.
QWidget *StartupWizard::buildCard(QWidget *visual, const QString &headline, const QString &body,
                                  const QString &primary, const QString &secondary, const QString &footer)
{
    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("startupWizardCard"));
    card->setFixedSize(640, 600);
    // The selector names the card because QLabel is itself a QFrame: a plain QFrame rule would
    // draw this border and background around the labels too.
    card->setStyleSheet(QStringLiteral("QFrame#startupWizardCard {  background-color: rgba(30, 30, 30, 245);  "
                                       "border: 1px solid rgba(255, 255, 255, 30);  border-radius: %1px;}")
                            .arg(24));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(40, 28, 40, 28);
    layout->setSpacing(0);
    layout->addSpacing(4);
    // Visual or not, the same 240 is used up, so headlines start at the same height on every card,
    // about 28 + 4 + 240 + 20 = 292 from the top. Setting minimum and maximum alike also holds the
    // permission rows to that height.
    if (visual) {
        visual->setMinimumHeight(240);
        visual->setMaximumHeight(240);
        layout->addWidget(visual);
    } else {
        layout->addSpacing(240);
    }
    layout->addSpacing(20);

    auto *headlineLabel = new QLabel(headline);
    headlineLabel->setObjectName(QLatin1String(kHeadlineName));
    headlineLabel->setTextFormat(Qt::RichText);
    headlineLabel->setAlignment(Qt::AlignCenter);
    headlineLabel->setWordWrap(true);
    // The dialog's style sheet gives the same size and weight for this label and takes precedence
    // over setFont, so a change here needs the matching change there. The body and footer labels
    // work the same way.
    headlineLabel->setFont(wizardFont(22, 700));
    headlineLabel->setStyleSheet(QStringLiteral("color: #FFFFFF;"));
    layout->addWidget(headlineLabel);
    layout->addSpacing(14);

    auto *bodyLabel = new QLabel(body);
    bodyLabel->setObjectName(QStringLiteral("bodyLabel"));
    bodyLabel->setTextFormat(Qt::PlainText);
    bodyLabel->setAlignment(Qt::AlignCenter);
    bodyLabel->setWordWrap(true);
    bodyLabel->setFont(wizardFont(13, 400));
    bodyLabel->setStyleSheet(QStringLiteral("color: rgba(255,255,255,200);"));
    layout->addWidget(bodyLabel);
    // Takes up the spare height, so the buttons stay at the bottom however many lines the headline
    // and body wrap to.
    layout->addStretch(1);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto *skip = new QPushButton(tr("Skip tour"));
    skip->setObjectName(QStringLiteral("skipButton"));
    skip->setFlat(true);
    skip->setCursor(Qt::PointingHandCursor);
    skip->setStyleSheet(QStringLiteral("QPushButton#skipButton {  color: rgba(255,255,255,120);  background: "
                                       "transparent;  border: none;  padding: 6px 8px;}QPushButton#skipButton:hover "
                                       "{ color: rgba(255,255,255,200); }"));
    connect(skip, &QPushButton::clicked, this, &StartupWizard::onSkipClicked);
    buttons->addWidget(skip);
    buttons->addStretch(1);
    if (!secondary.isEmpty()) {
        auto *signIn = new QPushButton(secondary);
        signIn->setObjectName(QStringLiteral("signInButton"));
        signIn->setCursor(Qt::PointingHandCursor);
        signIn->setStyleSheet(QStringLiteral(
            "QPushButton#signInButton {  color: #FFFFFF;  background: rgba(255,255,255,18);  border: 1px solid "
            "rgba(255,255,255,40);  border-radius: 10px;  padding: 10px 18px;  font-size: "
            "13px;}QPushButton#signInButton:hover {  background: rgba(255,255,255,28);}"));
        connect(signIn, &QPushButton::clicked, this, &StartupWizard::onSignInClicked);
        buttons->addWidget(signIn);
    }
    auto *primaryButton = new QPushButton(primary);
    primaryButton->setObjectName(QStringLiteral("primaryCTA"));
    primaryButton->setCursor(Qt::PointingHandCursor);
    primaryButton->setMinimumHeight(40);
    primaryButton->setMinimumWidth(160);
    primaryButton->setStyleSheet(QStringLiteral(
        "QPushButton#primaryCTA {  color: #FFFFFF;  background-color: #6C63FF;  border: none;  border-radius: 12px;  "
        "padding: 10px 22px;  font-size: 14px;  font-weight: 600;}QPushButton#primaryCTA:hover { background-color: "
        "#7C73FF; }QPushButton#primaryCTA:pressed { background-color: #5C53EF; }"));
    // All cards share this slot; what a click does is decided from the screen current at that
    // moment, not from the card that owns the button.
    connect(primaryButton, &QPushButton::clicked, this, &StartupWizard::onPrimaryClicked);
    buttons->addWidget(primaryButton);
    layout->addLayout(buttons);

    if (!footer.isEmpty()) {
        layout->addSpacing(10);
        auto *footerLabel = new QLabel(footer);
        footerLabel->setObjectName(QStringLiteral("footerLabel"));
        footerLabel->setTextFormat(Qt::PlainText);
        footerLabel->setAlignment(Qt::AlignCenter);
        footerLabel->setWordWrap(true);
        footerLabel->setFont(wizardFont(10, 400));
        footerLabel->setStyleSheet(QStringLiteral("color: rgba(255,255,255,110);"));
        layout->addWidget(footerLabel);
    }
    return card;
}

QWidget *StartupWizard::buildVisual(const QString &artPath)
{
    auto *frame = new QFrame;
    frame->setStyleSheet(QStringLiteral("background-color: rgba(255,255,255,12);border-radius: 14px;"));
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setAlignment(Qt::AlignCenter);
    auto *label = new QLabel;
    label->setObjectName(QStringLiteral("artLabel"));
    label->setMinimumSize(kArtSize);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label, 0, Qt::AlignCenter);

    const QFileInfo info(artPath);
    const qint64 size = info.exists() ? info.size() : -1;
    if (size == m_placeholderAssetSize) {
        qCWarning(lcWizard).noquote() << "Wizard asset missing - placeholder shown:" << artPath;
        label->setTextFormat(Qt::PlainText);
        label->setText(QStringLiteral("Visual: %1").arg(info.fileName()));
        label->setStyleSheet(QStringLiteral("color: rgba(255,255,255,90); font-style: italic;"));
    } else if (artPath.endsWith(QLatin1String(".webp")) || artPath.endsWith(QLatin1String(".gif"))) {
        // The label is made the movie's parent because setMovie does not take ownership; the
        // animation then lives exactly as long as the label that plays it.
        auto *movie = new QMovie(artPath, QByteArray(), label);
        if (movie->isValid()) {
            label->setMovie(movie);
            // Set before start, so the first frame already has the art size. Unlike the still
            // picture below, a movie is stretched to this size without regard to its proportions.
            movie->setScaledSize(kArtSize);
            movie->start();
        } else {
            qCWarning(lcWizard).noquote() << "Wizard animated asset failed to load:" << artPath;
        }
    } else {
        const QPixmap pixmap(artPath);
        // Still art keeps its proportions inside 440 x 224, so an 880 x 880 picture becomes 224 x
        // 224. A picture that cannot be loaded leaves the label empty.
        if (!pixmap.isNull())
            label->setPixmap(pixmap.scaled(kArtSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    return frame;
}

QWidget *StartupWizard::buildPermissionsScreen()
{
    auto *container = new QWidget;
    container->setObjectName(QStringLiteral("permissionRows"));
    auto *layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    // Must be set, with the layout already installed, before the rows are rebuilt:
    // rebuildPermissionRows returns at once without a container and puts the rows into the
    // container's own layout.
    m_permissionRowsContainer = container;
    rebuildPermissionRows();
    return buildCard(container, twoToneHeadline(tr("A couple of"), tr("quick permissions.")),
                     tr("Microphone, camera, and local network — granted here, once. Your recordings stay on your %1.")
                         .arg(tr("PC")),
                     tr("Next"), QString(), QString());
}

// Replaces all rows instead of updating them, so the widgets always follow m_permissionRows.
// Status 1 gives a "Granted" label, 0 a "Skipped" label with the reopen button, and -1 the "Grant"
// button alone. Does nothing while no permission screen exists.
void StartupWizard::rebuildPermissionRows()
{
    if (!m_permissionRowsContainer)
        return;
    QLayout *layout = m_permissionRowsContainer->layout();
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Hidden at once: the replacement row takes its place in this
            // pass, and a row being deleted later must not show twice.
            widget->hide();
            // Deletion has to wait for the event loop: a rebuild is usually started by a click on
            // a button inside one of these rows, and that button is still delivering its signal.
            widget->deleteLater();
        }
        // takeAt hands over the layout item, which does not own its widget, so the two are
        // released separately. The stretch at the end has an item but no widget.
        delete item;
    }
    // Holds because buildPermissionsScreen, the one place that sets the container, gives it a
    // QVBoxLayout.
    auto *box = static_cast<QVBoxLayout *>(layout);
    for (const PermissionRow &row : std::as_const(m_permissionRows)) {
        auto *frame = new QFrame;
        frame->setObjectName(QStringLiteral("permissionRow_") + row.key);
        frame->setStyleSheet(QStringLiteral("QFrame { background: rgba(255,255,255,10); border-radius: 10px; }"));
        auto *rowLayout = new QHBoxLayout(frame);
        rowLayout->setContentsMargins(14, 10, 14, 10);
        rowLayout->setSpacing(12);
        auto *text = new QLabel(QStringLiteral("<b>%1</b><br/><span style='color:rgba(255,255,255,140);"
                                               "font-size:11px;'>%2</span>")
                                    .arg(row.title.toHtmlEscaped(), row.subtitle.toHtmlEscaped()));
        text->setTextFormat(Qt::RichText);
        text->setStyleSheet(QStringLiteral("color: #FFFFFF; font-size:13px;"));
        rowLayout->addWidget(text, 1);
        if (row.status == 1 || row.status == 0) {
            const bool granted = row.status == 1;
            auto *status = new QLabel(granted ? tr("Granted") : tr("Skipped"));
            status->setObjectName(QStringLiteral("permissionStatus"));
            status->setStyleSheet(QStringLiteral("color: %1; font-size:12px; font-weight:600;")
                                      .arg(granted ? QStringLiteral("#7ED957") : QStringLiteral("#FFB454")));
            rowLayout->addWidget(status);
        }
        if (row.status == 0) {
            auto *reopen = new QPushButton(tr("Reopen System Settings"));
            reopen->setObjectName(QStringLiteral("permissionButton"));
            reopen->setFlat(true);
            reopen->setCursor(Qt::PointingHandCursor);
            reopen->setStyleSheet(QStringLiteral("QPushButton { color: #9B8AFB; background: transparent; border: "
                                                 "none; padding: 4px 8px; }QPushButton:hover { color: #B8AAFF; }"));
            const QString key = row.key;
            connect(reopen, &QPushButton::clicked, this, [this, key] { onReopenSettingsClicked(key); });
            rowLayout->addWidget(reopen);
        } else if (row.status == -1) {
            auto *grant = new QPushButton(tr("Grant"));
            grant->setObjectName(QStringLiteral("permissionButton"));
            grant->setCursor(Qt::PointingHandCursor);
            grant->setStyleSheet(QStringLiteral(
                "QPushButton { color:#FFFFFF; background:#6C63FF; border:none; border-radius:8px; padding:6px 14px; "
                "font-size:12px; font-weight:600; }QPushButton:hover { background:#7C73FF; }"));
            // Copied for the lambda, which runs long after the loop's row reference has ended.
            const QString key = row.key;
            connect(grant, &QPushButton::clicked, this, [this, key] { onGrantPermissionClicked(key); });
            rowLayout->addWidget(grant);
        }
        box->addWidget(frame);
    }
    box->addStretch(1);
}

// Asks the platform again, since access can change outside the program between showings. The
// network row has no device status to read and keeps what the user last did on this instance.
void StartupWizard::refreshPermissionStatuses()
{
    for (PermissionRow &row : m_permissionRows) {
        if (row.key == QLatin1String("microphone") || row.key == QLatin1String("camera"))
            row.status = statusOf(platform::devicePermission(accessFor(row.key)));
    }
}

void StartupWizard::onGrantPermissionClicked(const QString &key)
{
    if (key == QLatin1String("microphone") || key == QLatin1String("camera")) {
        const platform::PermissionStatus status = platform::devicePermission(accessFor(key));
        // An access that is already decided is reported without a request, through the same path
        // as a fresh answer, so the row and the listeners still learn of it.
        if (status != platform::PermissionStatus::Undetermined) {
            onPermissionResult(key, status == platform::PermissionStatus::Granted);
            return;
        }
        platform::requestDevicePermission(accessFor(key), this, [this, key](platform::PermissionStatus answer) {
            // Anything but Granted counts as a refusal here, so an answer that is still
            // undetermined turns the row to 0 and not back to -1.
            onPermissionResult(key, answer == platform::PermissionStatus::Granted);
        });
        return;
    }
    // The local network cannot be asked for here: acknowledging it only
    // marks the row, and discovery reports its own state later.
    emit permissionChoiceMade(key, false);
    // Status 0 replaces the "Grant" button on the next rebuild. The row stays short of granted, so
    // it still calls for the permission screen at the next showing.
    for (PermissionRow &row : m_permissionRows) {
        if (row.key == key) {
            row.status = 0;
            break;
        }
    }
    rebuildPermissionRows();
    // The outcome "deferred" keeps an acknowledged network row apart from a device the user
    // refused, although both rows have status 0.
    emit telemetryEvent(QStringLiteral("permission_prompted"),
                        {{QStringLiteral("permission"), key}, {QStringLiteral("outcome"), QStringLiteral("deferred")}});
}

void StartupWizard::onReopenSettingsClicked(const QString &key)
{
    // A desktop session has no per-application privacy settings to open.
    Q_UNUSED(key);
}

void StartupWizard::onPermissionResult(const QString &key, bool granted)
{
    for (PermissionRow &row : m_permissionRows) {
        if (row.key == key) {
            row.status = granted ? 1 : 0;
            break;
        }
    }
    // The answer to a request can come at any later time, perhaps when no permission screen is
    // built. The status is stored and reported regardless, and just the drawing is left out.
    if (m_permissionRowsContainer)
        rebuildPermissionRows();
    emit permissionChoiceMade(key, granted);
    emit telemetryEvent(QStringLiteral("permission_prompted"),
                        {{QStringLiteral("permission"), key},
                         {QStringLiteral("outcome"), granted ? QStringLiteral("granted") : QStringLiteral("denied")}});
}

// Ignores an index outside the stack, so a step past the last page leaves the page, counters and
// telemetry untouched.
void StartupWizard::goToScreen(int index, const QString &via)
{
    if (index < 0 || index >= m_stack->count())
        return;
    // Read before the page changes, because it comes from the stack's current index.
    const int from = currentScreenId();
    const int to = index < m_screenIds.size() ? m_screenIds.at(index) : 0;
    // This is the time spent on the screen being left, though it is sent with the event for the
    // one now shown. If screen 1 opened at 1000 ms and the user advances at 4500 ms, screen 2 is
    // reported with 3500.
    const qint64 elapsed = now() - m_screenStart;
    m_stack->setCurrentIndex(index);
    m_screenStart = now();
    ++m_screensViewed;
    emit telemetryEvent(QStringLiteral("wizard_screen_advanced"),
                        {{QStringLiteral("from"), from}, {QStringLiteral("to"), to}, {QStringLiteral("via"), via}});
    emit telemetryEvent(QStringLiteral("wizard_screen_viewed"),
                        {{QStringLiteral("screen"), to}, {QStringLiteral("elapsed_ms"), elapsed}});
}

void StartupWizard::onPrimaryClicked()
{
    // Compares the id and not the index, because the closing screen is at index 3 without the
    // permission screen and at index 4 with it.
    if (currentScreenId() == 4)
        finish(Completed);
    else
        goToScreen(m_stack->currentIndex() + 1, QStringLiteral("primary_cta"));
}

void StartupWizard::onSkipClicked()
{
    finish(Skipped);
}

void StartupWizard::onSignInClicked()
{
    // A second click must not request the sign-in or report the dismissal again. showForTrigger
    // clears the flag for the next showing.
    if (m_signInClicked)
        return;
    m_signInClicked = true;
    const int screen = currentScreenId();
    emit telemetryEvent(QStringLiteral("wizard_signin_clicked"), {{QStringLiteral("screen"), screen ? screen : 4}});
    // Sent before finish, so listeners get the sign-in request first and the dismissal with reason
    // SignIn after it.
    emit signInRequested();
    finish(SignIn);
}

// The reason is stored first, so a slot that reads dismissReason() while handling either signal
// sees the final value. Closing comes last and uses accept for every reason, so the dialog's
// result code does not tell a skip from a completed tour.
void StartupWizard::finish(DismissReason reason)
{
    m_dismissReason = reason;
    emit telemetryEvent(QStringLiteral("wizard_completed"),
                        {{QStringLiteral("total_elapsed_ms"), now() - m_totalStart},
                         {QStringLiteral("screens_viewed"), m_screensViewed}});
    emit wizardDismissed(reason);
    accept();
}

void StartupWizard::setFirstHeadline(const QString &text)
{
    // Page 0 is always screen 1, because the permission screen goes in further back. The text is
    // set on a rich text label and must already be escaped markup.
    if (QWidget *first = m_stack->widget(0)) {
        if (auto *label = first->findChild<QLabel *>(QLatin1String(kHeadlineName)))
            label->setText(text);
    }
}

// The order matters: the old permission page goes first, then the statuses are read, then a new
// page is built from them, and the counters and first page are set before the dialog appears.
void StartupWizard::showForTrigger(int trigger, const QString &fromVersion)
{
    m_trigger = trigger;
    m_fromVersion = fromVersion;
    if (QWidget *owner = parentWidget())
        setGeometry(owner->geometry());

    if (m_permissionsScreenId) {
        const int index = m_screenIds.indexOf(5);
        if (index >= 0) {
            QWidget *page = m_stack->widget(index);
            // removeWidget takes the page out of the stack without deleting it, hence the separate
            // deleteLater. The id is removed at the same index to keep the two lists in step.
            m_stack->removeWidget(page);
            page->deleteLater();
            m_screenIds.removeAt(index);
        }
        m_permissionsScreenId = 0;
        // The container is a child of the page just given up for deletion, so the pointer must not
        // outlast it.
        m_permissionRowsContainer = nullptr;
    }
    refreshPermissionStatuses();
    // Microphone and camera are optional, so a refusal of either does not bring the screen up by
    // itself.
    const bool needsScreen = std::any_of(m_permissionRows.cbegin(), m_permissionRows.cend(),
                                         [](const PermissionRow &row) { return row.required && row.status != 1; });
    if (needsScreen) {
        // Index 3 is the closing screen's place, which moves back by one: the ids go from 1, 2, 3,
        // 4 to 1, 2, 3, 5, 4.
        m_stack->insertWidget(3, buildPermissionsScreen());
        m_screenIds.insert(3, 5);
        m_permissionsScreenId = 5;
    }

    m_stack->setCurrentIndex(0);
    // The first screen counts as viewed from the start, and goToScreen adds one for each later
    // step, returning visits included.
    m_screensViewed = 1;
    m_signInClicked = false;
    m_dismissReason = NotDismissed;
    // One reading serves both, so the total and the first screen's time start at exactly the same
    // moment.
    m_totalStart = m_screenStart = now();

    // Only a version bump announces what is new; every other showing keeps
    // screen 1's own headline, even after an earlier bump on this instance.
    if (trigger == VersionBump)
        setFirstHeadline(twoToneHeadline(tr("What's new in"),
                                         tr("Velmarinth %1.").arg(QString::number(runningMajorVersion()))));
    else
        setFirstHeadline(m_firstHeadline);

    // show returns at once even though the dialog is modal, so the outcome reaches the caller
    // through wizardDismissed and not as a return value.
    show();
    raise();
    activateWindow();

    emit telemetryEvent(QStringLiteral("wizard_shown"),
                        {{QStringLiteral("trigger"), triggerName(trigger)}, {QStringLiteral("from_version"), fromVersion}});
    // goToScreen reports just the screens it moves to, so the first one is reported here, with 0
    // elapsed because no screen came before it.
    emit telemetryEvent(QStringLiteral("wizard_screen_viewed"),
                        {{QStringLiteral("screen"), m_screenIds.isEmpty() ? 1 : m_screenIds.first()},
                         {QStringLiteral("elapsed_ms"), qint64(0)}});
}

} // namespace velmarinth
