/*
 * Builds one fixed-height row of transport controls, turns clicks and slider moves into signals,
 * and redraws the row when the owner pushes state in. The constructor fills the style strings
 * before it calls the button factories that read them, then lays the widgets out and connects
 * them. Play state, zoom steps and time readouts change only after the owner answers through a
 * setter or refreshTimeLabel(), and those setters emit nothing of the bar's own, so an answer
 * can't loop back as a new request. The row's width picks the compact or full look through
 * resizeEvent().
 */
#include "gui/PlaybackControlBar.h"

#include "gui/stagekit/ClockText.h"
#include "gui/stagekit/KeyChord.h"
#include "gui/stagekit/MessageBoxStyle.h"
#include "gui/stagekit/StageIcons.h"

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

// Bar width in pixels, with the limit itself counted as wide: 979 is compact, 980 shows the full
// labels.
constexpr int kCompactBelow = 980;

// The text-style presentation selector keeps the skip glyphs monochrome
// instead of letting a colour emoji font take them.
const QString kSkipBackText = QStringLiteral("\u23EE\uFE0E");
const QString kSkipForwardText = QStringLiteral("\u23ED\uFE0E");
// Each full and compact pair is swapped by applyCompact(). The compact form keeps just the leading
// symbol, so the tooltip and accessible name set at creation carry the meaning there.
const QString kInsertFull = QStringLiteral("\u2295 Insert at playhead");
const QString kInsertCompact = QStringLiteral("\u2295");
const QString kSnapshotFull = QStringLiteral("\u25C7 Snapshot (K)");
const QString kSnapshotCompact = QStringLiteral("\u25C7");
const QString kTracksExpanded = QStringLiteral("Tracks \u2304");
const QString kTracksCollapsed = QStringLiteral("Tracks \u2303");

// Shared by the toggle handler and setCollapsed(), so the arrow agrees with the checked state
// whichever way it changed.
QString tracksText(bool collapsed)
{
    return collapsed ? kTracksCollapsed : kTracksExpanded;
}

} // namespace

PlaybackControlBar::PlaybackControlBar(QWidget *parent)
    : QWidget(parent)
{
    // Comes before the first icon is loaded from a :/icons/stage/ resource path.
    ensureStageIconResources();
    setFixedHeight(46);

    const QString focus = focusBorderStyle();
    // The object name in each selector limits these rules to buttons made by makeIconButton().
    // Arguments are numbered in order, and %8 drops whole focus declarations into the braces.
    iconStyle = QStringLiteral("QPushButton#v3Ico {  background-color: %1; border: 1px solid %2; border-radius: 8px;"
                               "  color: %3; font-size: 13px; padding: 0;}"
                               "QPushButton#v3Ico:hover { color: %4; border-color: %5; }"
                               "QPushButton#v3Ico:checked { background-color: %6;   border-color: %7; color: #FFFFFF; }"
                               "QPushButton#v3Ico:focus { %8 }"
                               "QPushButton#v3Ico:disabled { color: rgba(154,158,168,0.4); }")
                    .arg(QStringLiteral("#1D1F27"), QStringLiteral("#2A2C34"), QStringLiteral("#9A9EA8"),
                         QStringLiteral("#F4F5F8"), QStringLiteral("#3A3F4D"),
                         QStringLiteral("rgba(124,108,245,0.18)"), QStringLiteral("#7C6CF5"), focus);
    // The edge property joins two buttons into one shape: the left one loses its right corners,
    // the right one loses its left corners and left border, so a single line divides them.
    miniStyle = QStringLiteral("QPushButton#v3Mini {  background-color: %1; border: 1px solid %2; border-radius: 7px;"
                               "  color: %3; font-size: 11px; font-weight: 600; padding: 0 10px;}"
                               "QPushButton#v3Mini:hover { color: %4; border-color: %5; }"
                               "QPushButton#v3Mini:checked { color: %4; background-color: %6;"
                               "   border-color: rgba(124,108,245,0.5); }"
                               "QPushButton#v3Mini:focus { %7 }"
                               "QPushButton#v3Mini[edge=\"left\"] { border-top-right-radius: 0; "
                               "border-bottom-right-radius: 0; padding-right: 7px; }"
                               "QPushButton#v3Mini[edge=\"left\"]:focus { padding-right: 6px; }"
                               "QPushButton#v3Mini[edge=\"right\"] { border-top-left-radius: 0; "
                               "border-bottom-left-radius: 0; padding-left: 7px; border-left: none; }")
                    .arg(QStringLiteral("#1D1F27"), QStringLiteral("#2A2C34"), QStringLiteral("#9A9EA8"),
                         QStringLiteral("#F4F5F8"), QStringLiteral("#3A3F4D"),
                         QStringLiteral("rgba(124,108,245,0.18)"), focusRingStyle(0, 10, 1));
    // The selector names no object, which works because the sheet is set on each step button
    // itself and not on the bar.
    stepStyle = QStringLiteral("QPushButton { background: transparent; border: none; color: %1;"
                               "   font-size: 13px; padding: 0; }"
                               "QPushButton:hover { color: %2; }QPushButton:focus { %3 }")
                    .arg(QStringLiteral("#9A9EA8"), QStringLiteral("#F4F5F8"), focus);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(6);

    // The skip buttons jump five seconds; the arrow keys step single frames
    // in the editor, so the tooltips name no shortcut.
    stepBackButton = makeIconButton(kSkipBackText, QStringLiteral("Back 5 seconds"),
                                    QStringLiteral("Skip back five seconds."));
    // Replaces the 28 by 28 size the factory sets; the play button below does the same with 40 by
    // 40.
    stepBackButton->setFixedSize(36, 36);
    playButton = makeIconButton(QString(), QStringLiteral("Play"),
                                QStringLiteral("Play or pause the recording. Shortcut: Space."));
    playButton->setFixedSize(40, 40);
    // Checkable so that the :checked rule can light it while playing. The click handler has to
    // undo the button's own toggling because of this.
    playButton->setCheckable(true);
    playButton->setIcon(QIcon(QStringLiteral(":/icons/stage/play.svg")));
    playButton->setIconSize(QSize(20, 20));
    stepForwardButton = makeIconButton(kSkipForwardText, QStringLiteral("Forward 5 seconds"),
                                       QStringLiteral("Skip forward five seconds."));
    stepForwardButton->setFixedSize(36, 36);
    for (QPushButton *b : {stepBackButton, playButton, stepForwardButton}) {
        QFont f = b->font();
        f.setPixelSize(17);
        b->setFont(f);
    }

    timeLabel = new QLabel(this);
    timeLabel->setObjectName(QStringLiteral("playbackTime"));
    timeLabel->setTextFormat(Qt::RichText);
    timeLabel->setAccessibleName(QStringLiteral("Playback time"));
    timeLabel->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; margin: 0 6px; }"));
    const QFont timeFont = monoFont(font(), 12);
    timeLabel->setFont(timeFont);
    // A starting value. refreshTimeLabel() runs at the end of the constructor and sets the minimum
    // again from the real text. Of the 20 extra pixels, 12 cover the label's two 6 pixel margins.
    timeLabel->setMinimumWidth(QFontMetrics(timeFont).horizontalAdvance(QStringLiteral("0:00.0 / 0:00")) + 20);

    // A container of its own lets the trim buttons touch with zero spacing while the row keeps 6,
    // and lets setGuideMode() hide both with one call.
    trimGroup = new QWidget(this);
    trimGroup->setObjectName(QStringLiteral("trimGroup"));
    auto *trimRow = new QHBoxLayout(trimGroup);
    trimRow->setContentsMargins(0, 0, 0, 0);
    trimRow->setSpacing(0);
    trimInButton = makeMiniButton(QStringLiteral("\u22A2 In"), QStringLiteral("Set trim in point"),
                                  QStringLiteral("Trim in at the playhead. Shortcut: I."), false);
    trimInButton->setParent(trimGroup);
    // Selects the left-hand rule in miniStyle. Qt matches property selectors when it styles a
    // widget, so a value changed after the button is shown would need an unpolish and polish to
    // take effect.
    trimInButton->setProperty("edge", QStringLiteral("left"));
    trimOutButton = makeMiniButton(QStringLiteral("Out \u22A3"), QStringLiteral("Set trim out point"),
                                   QStringLiteral("Trim out at the playhead. Shortcut: O."), false);
    trimOutButton->setParent(trimGroup);
    trimOutButton->setProperty("edge", QStringLiteral("right"));
    trimRow->addWidget(trimInButton);
    trimRow->addWidget(trimOutButton);

    insertButton = makeMiniButton(kInsertFull, QStringLiteral("Insert at playhead"),
                                  QStringLiteral("Insert a zoom, blur, camera moment, text banner or snapshot at "
                                                 "the playhead. Shortcut: +."),
                                  false);
    snapButton = makeMiniButton(
        QStringLiteral("Snap"), QStringLiteral("Snap while dragging"),
        keyChordText(QStringLiteral("Snap: while you drag a chip or a trim handle it clicks into place against the "
                                    "playhead, snapshots and the edges of other chips. Off = free placement. Hold "
                                    "\u2325 to bypass for one drag.")),
        true);
    // Snapping starts on. The toggled signal is connected further down, so snapToggled is not
    // emitted for this, and the owner must start from the same state or call setSnapChecked().
    snapButton->setChecked(true);
    snapshotButton = makeMiniButton(kSnapshotFull, QStringLiteral("Drop a snapshot at the playhead"),
                                    QStringLiteral("Drop a snapshot at the current playhead. Shortcut: K."), false);

    zoomOutButton = makeStepButton(QStringLiteral("\u2212"), QStringLiteral("Zoom timeline out"),
                                   keyChordText(QStringLiteral("Zoom the timeline out. Shortcut: \u2318\u2212.")));
    zoomSlider = new QSlider(Qt::Horizontal, this);
    zoomSlider->setObjectName(QStringLiteral("timelineZoom"));
    // Slider units are hundredths of the zoom factor: 100 is 1.0, 250 is 2.5, 1000 is 10.0. The
    // same 1 to 10 limits appear in the zoom buttons' handlers and in setZoomFactor(), so change
    // them together.
    zoomSlider->setRange(100, 1000);
    zoomSlider->setValue(100);
    zoomSlider->setFixedWidth(90);
    zoomSlider->setCursor(Qt::PointingHandCursor);
    zoomSlider->setAccessibleName(QStringLiteral("Timeline zoom"));
    zoomSlider->setToolTip(QStringLiteral("Timeline zoom, 1\u00D7 to 10\u00D7."));
    // The handle is 11 pixels tall on a 3 pixel groove; the -4 pixel margins let it overhang
    // equally above and below, 4 + 3 + 4 = 11.
    zoomSlider->setStyleSheet(QStringLiteral("QSlider::groove:horizontal { height: 3px; background: %1;"
                                             "   border-radius: 2px; }"
                                             "QSlider::sub-page:horizontal { background: %1; border-radius: 2px; }"
                                             "QSlider::handle:horizontal { width: 11px; height: 11px;"
                                             "   margin: -4px 0; border-radius: 5px; background: %2; }")
                                  .arg(QStringLiteral("#2A2C34"), QStringLiteral("#F4F5F8")));
    zoomInButton = makeStepButton(QStringLiteral("+"), QStringLiteral("Zoom timeline in"),
                                  keyChordText(QStringLiteral("Zoom the timeline in. Shortcut: \u2318+.")));
    zoomLabel = new QLabel(QStringLiteral("1.0\u00D7"), this);
    zoomLabel->setObjectName(QStringLiteral("zoomReadout"));
    zoomLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; border: none; "
                                            "margin-left: 4px; }")
                                 .arg(QStringLiteral("#9A9EA8")));
    const QFont zoomFont = monoFont(font(), 11);
    zoomLabel->setFont(zoomFont);
    // Sized for the longest readout, so the row doesn't shift when the zoom passes from 9.9 to
    // 10.0.
    zoomLabel->setFixedWidth(QFontMetrics(zoomFont).horizontalAdvance(QStringLiteral("10.0\u00D7")) + 12);

    // Checked means collapsed, so the button starts unchecked with the tracks showing.
    tracksButton = makeMiniButton(kTracksExpanded, QStringLiteral("Collapse tracks"),
                                  QStringLiteral("Collapse the effect and audio tracks \u2014 STORY and VIDEO stay. "
                                                 "The preview takes the room."),
                                  true);

    row->addWidget(stepBackButton);
    row->addWidget(playButton);
    row->addWidget(stepForwardButton);
    row->addWidget(timeLabel);
    row->addWidget(makeSeparator());
    row->addWidget(trimGroup);
    row->addWidget(insertButton);
    row->addWidget(makeSeparator());
    row->addWidget(snapButton);
    row->addWidget(snapshotButton);
    // Takes up the spare width, which pushes the zoom controls and the tracks toggle to the right
    // end.
    row->addStretch(1);
    row->addWidget(zoomOutButton);
    row->addWidget(zoomSlider);
    row->addWidget(zoomInButton);
    row->addWidget(zoomLabel);
    row->addWidget(tracksButton);

    connect(stepBackButton, &QPushButton::clicked, this, &PlaybackControlBar::stepBackClicked);
    connect(stepForwardButton, &QPushButton::clicked, this, &PlaybackControlBar::stepForwardClicked);
    // A checkable button has already flipped itself when clicked arrives. While stopped, a click
    // checks it, the handler unchecks it again, and it lights up only if the owner answers with
    // setPlaying(true).
    connect(playButton, &QPushButton::clicked, this, [this] {
        // Only setPlaying changes the look: the owner may refuse to play.
        playButton->setChecked(playing);
        emit playPauseClicked();
    });
    connect(trimInButton, &QPushButton::clicked, this, &PlaybackControlBar::trimInClicked);
    connect(trimOutButton, &QPushButton::clicked, this, &PlaybackControlBar::trimOutClicked);
    connect(insertButton, &QPushButton::clicked, this, &PlaybackControlBar::insertClicked);
    // toggled also fires when code changes the check, unlike clicked, which is why
    // setSnapChecked() has to block signals.
    connect(snapButton, &QPushButton::toggled, this, &PlaybackControlBar::snapToggled);
    connect(snapshotButton, &QPushButton::clicked, this, &PlaybackControlBar::dropSnapshotClicked);
    // Zoom steps multiply or divide by 1.5 and stay within 1 to 10: from 8 a step in asks for 10,
    // not 12, and from 1.2 a step out asks for 1, not 0.8. The handlers only ask; zoomFactor stays
    // put until the owner calls setZoomFactor().
    connect(zoomOutButton, &QPushButton::clicked, this,
            [this] { emit zoomFactorRequested(std::max(zoomFactor / 1.5, 1.0)); });
    connect(zoomInButton, &QPushButton::clicked, this,
            [this] { emit zoomFactorRequested(std::min(zoomFactor * 1.5, 10.0)); });
    connect(zoomSlider, &QSlider::valueChanged, this, &PlaybackControlBar::onZoomSliderChanged);
    // Runs for user toggles only, since setCollapsed() blocks the signal that leads here.
    connect(tracksButton, &QPushButton::toggled, this, [this](bool collapsed) {
        tracksButton->setText(tracksText(collapsed));
        tracksButton->setToolTip(collapsed ? QStringLiteral("Show the tracks") : QStringLiteral("Hide the tracks"));
        emit collapseToggled(collapsed);
    });

    // Shows the default times, and gives the label its real minimum width before the first layout.
    refreshTimeLabel();
}

// Must run after iconStyle is filled, because the sheet is copied onto the button here. The bar is
// the parent and so deletes the button; placing it in the row is left to the caller.
QPushButton *PlaybackControlBar::makeIconButton(const QString &text, const QString &accessibleName,
                                                const QString &toolTip)
{
    auto *b = new QPushButton(text, this);
    b->setObjectName(QStringLiteral("v3Ico"));
    b->setFixedSize(28, 28);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::StrongFocus);
    b->setAccessibleName(accessibleName);
    b->setToolTip(toolTip);
    b->setStyleSheet(iconStyle);
    return b;
}

// Fixes the height but not the width, so a button narrows when applyCompact() shortens its text.
// Needs miniStyle to be filled first.
QPushButton *PlaybackControlBar::makeMiniButton(const QString &text, const QString &accessibleName,
                                                const QString &toolTip, bool checkable)
{
    auto *b = new QPushButton(text, this);
    b->setObjectName(QStringLiteral("v3Mini"));
    b->setFixedHeight(26);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::StrongFocus);
    b->setCheckable(checkable);
    b->setAccessibleName(accessibleName);
    b->setToolTip(toolTip);
    b->setStyleSheet(miniStyle);
    return b;
}

QPushButton *PlaybackControlBar::makeStepButton(const QString &text, const QString &accessibleName,
                                                const QString &toolTip)
{
    auto *b = new QPushButton(text, this);
    b->setFixedSize(20, 24);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::StrongFocus);
    b->setAccessibleName(accessibleName);
    b->setToolTip(toolTip);
    b->setStyleSheet(stepStyle);
    return b;
}

// Each line is also kept in separators so that setGuideMode() can hide it. The list doesn't own
// the lines; the bar does, as their parent.
QFrame *PlaybackControlBar::makeSeparator()
{
    auto *line = new QFrame(this);
    line->setObjectName(QStringLiteral("transportSeparator"));
    line->setFixedSize(1, 18);
    line->setStyleSheet(QStringLiteral("QFrame { background-color: %1; border: none; }").arg(QStringLiteral("#2A2C34")));
    separators.append(line);
    return line;
}

// The one place that writes zoomFactor, reached both by the user's drag and by setZoomFactor(). A
// slider value of 237 stores 2.37 and shows 2.4. The request goes out only when the change did not
// come from the owner.
void PlaybackControlBar::onZoomSliderChanged(int value)
{
    zoomFactor = value / 100.0;
    zoomLabel->setText(QStringLiteral("%1\u00D7").arg(zoomFactor, 0, 'f', 1));
    if (!syncingZoom)
        emit zoomFactorRequested(zoomFactor);
}

// Called by the owner once playback has really started or stopped, and emits none of the bar's
// signals. The accessible name and tooltip give what the next click will do, not the current
// state.
void PlaybackControlBar::setPlaying(bool p)
{
    playing = p;
    playButton->setIcon(QIcon(p ? QStringLiteral(":/icons/stage/pause.svg") : QStringLiteral(":/icons/stage/play.svg")));
    playButton->setChecked(p);
    playButton->setAccessibleName(p ? QStringLiteral("Pause") : QStringLiteral("Play"));
    playButton->setToolTip(p ? QStringLiteral("Pause the recording. Shortcut: Space.")
                             : QStringLiteral("Play the recording. Shortcut: Space."));
}

void PlaybackControlBar::refreshTimeLabel()
{
    QString total;
    // The trimmed length appears only for a real range: the default -1 fails the first test, and
    // an empty or reversed range fails the second. With trim 5 to 20 in a 60 second recording, the
    // readout gives 15 seconds and then 60 as raw. Compact mode shows just the full duration.
    if (trimInSec >= 0 && trimInSec < trimOutSec && !compact)
        total = QStringLiteral("/ %1 (%2 raw)").arg(formatClock(trimOutSec - trimInSec), formatClock(durationSec));
    else
        total = QStringLiteral("/ %1").arg(formatClock(durationSec));
    const QString position = formatClockTenths(positionSec);
    timeLabel->setText(QStringLiteral("<span style=\"color:%1\">%2</span> <span style=\"color:%3\">%4</span>")
                           .arg(QStringLiteral("#F4F5F8"), position, QStringLiteral("#9A9EA8"), total.toHtmlEscaped()));
    // A fixed minimum sized for the shortest readout let a narrow window's
    // layout cut a trimmed or hour-long one; the minimum follows the text
    // (its margins and a little air beside it).
    const QFontMetrics metrics(timeLabel->font());
    timeLabel->setMinimumWidth(std::max(metrics.horizontalAdvance(QStringLiteral("0:00.0 / 0:00")),
                                        metrics.horizontalAdvance(position + QLatin1Char(' ') + total))
                               + 20);
}

// Moves the slider and lets its valueChanged signal update zoomFactor and the label through
// onZoomSliderChanged(). The stored factor is therefore rounded to hundredths: 2.374 becomes 237
// and then 2.37. Nothing changes when the slider already stands at that value.
void PlaybackControlBar::setZoomFactor(double factor)
{
    // A NaN from a broken view zoom reads as 1x rather than an undefined int.
    const double clamped = std::isnan(factor) ? 1.0 : std::min(std::max(factor, 1.0), 10.0);
    // A flag rather than blockSignals(), because blocking would also stop onZoomSliderChanged()
    // and leave the label and zoomFactor behind.
    syncingZoom = true;
    // Rounds instead of truncating, since 1.15 * 100.0 lands just under 115 in floating point and
    // would be cut to 114.
    zoomSlider->setValue(int(std::lround(clamped * 100.0)));
    syncingZoom = false;
}

// Blocking the button's signals skips the toggled handler altogether, so the label has to be set
// here as well.
void PlaybackControlBar::setCollapsed(bool collapsed)
{
    const bool was = tracksButton->blockSignals(true);
    tracksButton->setChecked(collapsed);
    tracksButton->setText(tracksText(collapsed));
    tracksButton->blockSignals(was);
}

void PlaybackControlBar::setSnapChecked(bool on)
{
    const bool was = snapButton->blockSignals(true);
    snapButton->setChecked(on);
    // Puts back the earlier blocking state instead of plain false, so a caller that had already
    // blocked the button keeps it blocked.
    snapButton->blockSignals(was);
}

// Leaves the skip and play buttons, the time and the zoom controls. Both separators go too, as
// they border groups that are hidden. The compact state is separate and keeps updating the hidden
// buttons' texts.
void PlaybackControlBar::setGuideMode(bool guide)
{
    guideMode = guide;
    const bool show = !guide;
    trimGroup->setVisible(show);
    insertButton->setVisible(show);
    snapButton->setVisible(show);
    snapshotButton->setVisible(show);
    tracksButton->setVisible(show);
    for (QWidget *s : separators)
        s->setVisible(show);
}

void PlaybackControlBar::applyCompact(bool c)
{
    // Stored before refreshTimeLabel() runs below, which reads it to decide whether the raw length
    // is shown.
    compact = c;
    insertButton->setText(c ? kInsertCompact : kInsertFull);
    snapButton->setText(QStringLiteral("Snap"));
    snapshotButton->setText(c ? kSnapshotCompact : kSnapshotFull);
    zoomLabel->setVisible(!c);
    refreshTimeLabel();
}

void PlaybackControlBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Acts only when the width crosses the limit: going from 1000 to 970 switches once, and going
    // on to 960 does nothing, so the texts aren't reset on each resize step.
    const bool wanted = width() < kCompactBelow;
    if (wanted != compact)
        applyCompact(wanted);
}

} // namespace velmarinth
