/*
 * Builds a floating card on which the user picks a capture source and two audio switches, then
 * starts or cancels. buildUi fills m_options once, and from then on a row is known by its index
 * there; the capture mode is looked up only when Start is clicked. Mouse releases reach
 * selectOption through the event filter, while phone state arrives through setIphoneConnected.
 * Both rely on refreshOptions to restyle the rows from m_selectedIndex and m_iphoneConnected.
 * popUpAbove measures, places and shows the card; Start, Cancel and Escape hide it before emitting
 * their signal.
 */
#include "gui/SourcePickerPopover.h"

#include "foundation/ThemePalette.h"

#include <QCheckBox>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmarinth {

namespace {

constexpr int kWidth = 340;

// Used when a row is built and again when refreshOptions finds it selectable, so a row that was
// dimmed returns to exactly its first look.
QString rowTitleStyle(const char *colour)
{
    return QStringLiteral("QLabel { color: %1; font-size: 13px; font-weight: 500; background: transparent; }")
        .arg(QLatin1String(colour));
}

QString smallTextStyle(const char *colour)
{
    return QStringLiteral("QLabel { color: %1; font-size: 11px; background: transparent; }").arg(QLatin1String(colour));
}

} // namespace

SourcePickerPopover::SourcePickerPopover(QWidget *parent, bool screenOnly)
    : QWidget(parent)
    , m_screenOnly(screenOnly)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // Strong focus lets the card hold the keyboard, which keyPressEvent needs in order to see
    // Escape.
    setFocusPolicy(Qt::StrongFocus);
    buildUi();
    // An explicitly hidden child stays hidden when its parent is shown. Without this the card
    // would appear together with its parent instead of waiting for popUpAbove.
    hide();
}

// Runs once, from the constructor, after m_screenOnly is set, because the texts, the status strip
// and the row list depend on it. A second call would append another set of rows to m_options.
void SourcePickerPopover::buildUi()
{
    const ThemePalette palette;
    setFixedWidth(kWidth);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(0);

    auto *title = new QLabel(m_screenOnly ? tr("Record screen") : tr("Record what?"), this);
    title->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 15px; font-weight: 600; background: transparent; }")
                             .arg(QLatin1String(palette.textPrimary)));
    layout->addWidget(title);
    auto *subtitle = new QLabel(m_screenOnly ? tr("Choose the part of your screen to capture.")
                                             : tr("Choose what gets captured this session."),
                                this);
    subtitle->setStyleSheet(smallTextStyle(palette.textSecondary));
    layout->addWidget(subtitle);
    layout->addSpacing(12);

    // The screen-only card has no phone rows, so it gets no status strip and the three status
    // pointers stay null. setIphoneConnected tests for this before applyStatusLook uses them.
    if (!m_screenOnly) {
        m_statusRow = new QLabel(this);
        m_statusRow->setFixedHeight(26);
        m_statusRow->setStyleSheet(QStringLiteral("QLabel { background-color: %1; border-radius: 6px; }")
                                       .arg(QLatin1String(palette.toolButton)));
        auto *statusLayout = new QHBoxLayout(m_statusRow);
        statusLayout->setContentsMargins(10, 0, 10, 0);
        statusLayout->setSpacing(6);
        m_statusDot = new QLabel(m_statusRow);
        m_statusDot->setFixedSize(6, 6);
        statusLayout->addWidget(m_statusDot);
        m_statusText = new QLabel(tr("No iPhone"), m_statusRow);
        m_statusText->setStyleSheet(QStringLiteral("QLabel { font-size: 11px; background: transparent; }"));
        statusLayout->addWidget(m_statusText);
        statusLayout->addStretch();
        layout->addWidget(m_statusRow);
        layout->addSpacing(12);
    }

    // One row in display order. The mode number is cast straight to recording::CaptureMode on
    // Start, so it must keep matching that enum; the row's position is independent of it.
    struct Row {
        int mode;
        QString title;
        QString subtitle;
        QString section;
        bool needsIphone;
        bool isNew;
    };
    QList<Row> rows = {
        {0, tr("Full screen"), tr("Your whole desktop."), tr("Capture"), false, false},
        {1, tr("Window"), tr("A single app window."), tr("Capture"), false, false},
        {2, tr("Region"), tr("A selected area of the screen."), tr("Capture"), false, false},
    };
    if (!m_screenOnly) {
        // Index and mode differ here: index 3 carries mode 4 and index 4 carries mode 3. Select by
        // index, and read the mode from the option.
        rows << Row {4, tr("iPhone only"), tr("Just the AirPlay video from iPhone."), tr("iPhone"), true, false}
             << Row {3, tr("Both \u2014 iPhone as PiP"), tr("Desktop + iPhone overlay in one MP4."), tr("iPhone"), true,
                     true};
    } else {
        // An empty section makes the loop below skip the heading, so the three rows appear as one
        // plain list.
        for (Row &row : rows)
            row.section.clear();
    }
    // A heading is added when the section changes. With the full list that happens at i = 0 and i
    // = 3, the second time with 6 px of extra space above. Rows of one section must stay adjacent,
    // or their heading would appear twice.
    QString lastSection;
    for (int i = 0; i < rows.size(); ++i) {
        const Row &row = rows.at(i);
        if (!row.section.isEmpty() && row.section != lastSection) {
            if (i > 0)
                layout->addSpacing(6);
            auto *heading = new QLabel(row.section.toUpper(), this);
            heading->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 10px; font-weight: 700; "
                                                  "letter-spacing: 1px; background: transparent; }")
                                       .arg(QLatin1String(palette.textSecondary)));
            layout->addWidget(heading);
            layout->addSpacing(2);
            lastSection = row.section;
        }
        SourceOption option;
        option.mode = row.mode;
        option.title = row.title;
        option.subtitle = row.subtitle;
        option.section = row.section;
        option.needsIphone = row.needsIphone;
        option.isNew = row.isNew;
        option.rowWidget = new QWidget(this);
        option.rowWidget->setCursor(Qt::PointingHandCursor);
        auto *rowLayout = new QVBoxLayout(option.rowWidget);
        rowLayout->setContentsMargins(10, 9, 10, 9);
        rowLayout->setSpacing(2);
        auto *first = new QHBoxLayout;
        first->setContentsMargins(0, 0, 0, 0);
        first->setSpacing(9);
        option.indicator = new QLabel(option.rowWidget);
        option.indicator->setFixedSize(15, 15);
        first->addWidget(option.indicator);
        option.titleLabel = new QLabel(option.title, option.rowWidget);
        option.titleLabel->setStyleSheet(rowTitleStyle(palette.textPrimary));
        first->addWidget(option.titleLabel);
        first->addStretch();
        if (option.isNew) {
            option.newBadge = new QLabel(tr("\u2605 NEW"), option.rowWidget);
            option.newBadge->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 9px; font-weight: 700; "
                                                          "letter-spacing: 1px; background: transparent; }")
                                               .arg(QLatin1String(palette.indicator)));
            first->addWidget(option.newBadge);
        }
        rowLayout->addLayout(first);
        option.subtitleLabel = new QLabel(option.subtitle, option.rowWidget);
        // 24 px is the 15 px indicator plus the 9 px spacing of the first line, which puts the
        // subtitle directly under the title.
        option.subtitleLabel->setContentsMargins(24, 0, 0, 0);
        option.subtitleLabel->setStyleSheet(smallTextStyle(palette.textSecondary));
        rowLayout->addWidget(option.subtitleLabel);
        // A plain QWidget has no clicked signal, so eventFilter catches the row's mouse releases.
        // The labels leave mouse events unhandled, so a release over one of them passes up to the
        // row and is caught as well.
        option.rowWidget->installEventFilter(this);
        // eventFilter hands this number to selectOption, so it must equal the option's place in
        // m_options. That holds because each pass of the loop appends exactly one option.
        option.rowWidget->setProperty("optIndex", i);
        layout->addWidget(option.rowWidget);
        m_options << option;
    }

    layout->addSpacing(8);
    auto *divider = new QFrame(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet(
        QStringLiteral("QFrame { background-color: %1; border: none; }").arg(QLatin1String(palette.border)));
    layout->addWidget(divider);
    layout->addSpacing(12);

    auto *boxes = new QHBoxLayout;
    boxes->setContentsMargins(0, 0, 0, 0);
    boxes->setSpacing(16);
    const QString boxStyle = QStringLiteral("QCheckBox { color: %1; font-size: 12px; spacing: 6px; background: "
                                            "transparent; } QCheckBox::indicator { width: 14px; height: 14px; }")
                                 .arg(QLatin1String(palette.textSecondary));
    m_systemAudioBox = new QCheckBox(tr("System audio"), this);
    m_systemAudioBox->setChecked(true);
    m_systemAudioBox->setStyleSheet(boxStyle);
    boxes->addWidget(m_systemAudioBox);
    m_microphoneBox = new QCheckBox(tr("Microphone"), this);
    m_microphoneBox->setChecked(true);
    m_microphoneBox->setStyleSheet(boxStyle);
    boxes->addWidget(m_microphoneBox);
    boxes->addStretch();
    layout->addLayout(boxes);
    layout->addSpacing(16);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(10);
    buttons->addStretch();
    m_cancelButton = new QPushButton(tr("Cancel"), this);
    m_cancelButton->setCursor(Qt::PointingHandCursor);
    m_cancelButton->setFixedHeight(36);
    m_cancelButton->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 8px; "
                       "padding: 0 16px; font-size: 13px; font-weight: 600; } QPushButton:hover { background-color: "
                       "rgba(255,255,255,0.06); }")
            .arg(QLatin1String(palette.textPrimary), QLatin1String(palette.border)));
    buttons->addWidget(m_cancelButton);
    m_startButton = new QPushButton(tr("Start recording"), this);
    m_startButton->setCursor(Qt::PointingHandCursor);
    m_startButton->setFixedHeight(36);
    m_startButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: #FFFFFF; border: none; border-radius: 8px; padding: 0 "
                       "16px; font-size: 13px; font-weight: 600; } QPushButton:hover { background-color: %2; }")
            .arg(QLatin1String(palette.accent), QLatin1String(palette.accentHover)));
    buttons->addWidget(m_startButton);
    layout->addLayout(buttons);

    // Hiding comes before the signal, so a handler that shows the card again is not undone by this
    // hide.
    connect(m_cancelButton, &QPushButton::clicked, this, [this] {
        hide();
        emit cancelled();
    });
    connect(m_startButton, &QPushButton::clicked, this, [this] {
        // value() returns a default option with mode 0 for an index outside the list, where at()
        // would assert. With row 3 selected the result is mode 4.
        const int mode = m_options.value(m_selectedIndex).mode;
        const bool systemAudio = m_systemAudioBox->isChecked();
        const bool microphone = m_microphoneBox->isChecked();
        hide();
        emit sourceChosen(recording::CaptureMode(mode), systemAudio, microphone);
    });

    // The shadow is drawn from the card's painted shape, so it follows the rounded corners of
    // paintEvent. The widget takes ownership of the effect.
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(48);
    shadow->setColor(QColor(0, 0, 0, 170));
    shadow->setOffset(0, 18);
    setGraphicsEffect(shadow);

    // Row 0 needs no phone, so it can be selected before any phone is reported. For the
    // screen-only card this is the refresh that styles the rows, since setIphoneConnected returns
    // early there.
    if (isSelectable(0)) {
        m_selectedIndex = 0;
        refreshOptions();
    }
    // Must stay last: it colours the status dot and dims the phone rows, so both have to exist by
    // now.
    setIphoneConnected(false);
}

// The one test behind both selection and the dimmed look. Without a phone, indexes 0 to 2 pass and
// 3 and 4 do not; an index outside the list never passes.
bool SourcePickerPopover::isSelectable(int index) const
{
    if (index < 0 || index >= m_options.size())
        return false;
    return !m_options.at(index).needsIphone || m_iphoneConnected;
}

// Restyles every row from the current state, so it may follow any change of selection or
// connection. It does not correct m_selectedIndex; callers must settle that first.
void SourcePickerPopover::refreshOptions()
{
    const ThemePalette palette;
    for (int i = 0; i < m_options.size(); ++i) {
        SourceOption &option = m_options[i];
        const bool selectable = isSelectable(i);
        option.rowWidget->setEnabled(selectable);
        option.rowWidget->setCursor(selectable ? Qt::PointingHandCursor : Qt::ArrowCursor);
        if (i == m_selectedIndex) {
            option.rowWidget->setStyleSheet(QStringLiteral("QWidget { background-color: rgba(108,99,255,0.14); border: "
                                                           "1px solid rgba(108,99,255,0.40); border-radius: 9px; }"));
            option.indicator->setStyleSheet(
                QStringLiteral("QLabel { border: 1px solid %1; border-radius: 7px; background-color: %1; }")
                    .arg(QLatin1String(palette.accent)));
        } else {
            option.rowWidget->setStyleSheet(QStringLiteral(
                "QWidget { background: transparent; border: 1px solid transparent; border-radius: 9px; }"));
            option.indicator->setStyleSheet(QStringLiteral(
                "QLabel { border: 1px solid #4A515E; border-radius: 7px; background: transparent; }"));
        }
        if (selectable) {
            // Removes the hint that may remain from a time when the phone was not connected.
            option.rowWidget->setToolTip(QString());
            option.titleLabel->setStyleSheet(rowTitleStyle(palette.textPrimary));
            option.subtitleLabel->setStyleSheet(smallTextStyle(palette.textSecondary));
        } else {
            option.rowWidget->setToolTip(tr("Connect an iPhone via AirPlay to enable this option."));
            option.titleLabel->setStyleSheet(QStringLiteral("QLabel { color: rgba(242,244,248,0.4); font-size: 13px; "
                                                            "font-weight: 500; background: transparent; }"));
            option.subtitleLabel->setStyleSheet(QStringLiteral(
                "QLabel { color: rgba(155,161,174,0.4); font-size: 11px; background: transparent; }"));
        }
    }
}

// A refused index leaves the previous selection in place, so a click on a dimmed row changes
// nothing.
void SourcePickerPopover::selectOption(int index)
{
    if (!isSelectable(index))
        return;
    m_selectedIndex = index;
    refreshOptions();
}

void SourcePickerPopover::applyStatusLook()
{
    const ThemePalette palette;
    if (m_iphoneConnected) {
        m_statusDot->setStyleSheet(QStringLiteral("QLabel { background-color: %1; border-radius: 3px; }")
                                       .arg(QLatin1String(palette.success)));
        m_statusText->setText(tr("iPhone connected"));
        m_statusText->setStyleSheet(smallTextStyle(palette.textPrimary));
    } else {
        m_statusDot->setStyleSheet(QStringLiteral("QLabel { background-color: #5A6472; border-radius: 3px; }"));
        m_statusText->setText(tr("No iPhone"));
        m_statusText->setStyleSheet(smallTextStyle(palette.textSecondary));
    }
}

void SourcePickerPopover::setIphoneConnected(bool connected)
{
    m_iphoneConnected = connected;
    if (m_screenOnly || !m_statusRow)
        return;
    applyStatusLook();
    // A selected phone row falls back to row 0 when the phone goes away, so Start cannot send a
    // mode that needs it: 4 becomes 0, while 2 stays 2. This has to happen before the refresh,
    // which draws the selection.
    if (m_options.value(m_selectedIndex).needsIphone && !connected)
        m_selectedIndex = 0;
    refreshOptions();
}

// For a 1000 x 700 parent, an anchor at (460, 600) sized 80 x 40 and a 340 x 400 card, bottom is
// 590 and centre 500, giving the point (330, 190).
QPoint SourcePickerPopover::placement(const QSize &parentSize, const QRect &anchorInParent, const QSize &popupSize)
{
    const int w = popupSize.width();
    const int h = popupSize.height();
    int bottom = 0;
    int centre = 0;
    // A default rectangle and one of zero width or height are both invalid, so either takes the
    // branch without an anchor.
    if (anchorInParent.isValid()) {
        bottom = anchorInParent.top() - 10;
        centre = anchorInParent.x() + anchorInParent.width() / 2;
    } else {
        bottom = parentSize.height() - 16;
        centre = parentSize.width() / 2;
    }
    int x = centre - w / 2;
    x = qMin(x, parentSize.width() - w - 8);
    // The left limit is applied last and wins: a 340 px card in a parent narrower than 356 px
    // starts at 8 and runs over the right margin.
    x = qMax(x, 8);
    const int y = qMax(bottom - h, 8);
    return QPoint(x, y);
}

// Does nothing without a parent, since the position is in parent coordinates. The anchor must be a
// descendant of that parent, as mapTo requires.
void SourcePickerPopover::popUpAbove(QWidget *anchor)
{
    QWidget *parent = parentWidget();
    if (!parent)
        return;
    adjustSize();
    // The final height is needed before move(), because placement subtracts it to put the bottom
    // edge above the anchor. sizeHint comes from the layout, so a height set on an earlier opening
    // does not hold it back.
    setFixedHeight(sizeHint().height());
    QRect anchorRect;
    if (anchor)
        anchorRect = QRect(anchor->mapTo(parent, QPoint(0, 0)), anchor->size());
    move(placement(parent->size(), anchorRect, QSize(kWidth, height())));
    show();
    // Puts the card above sibling widgets that would otherwise cover it.
    raise();
    setFocus(Qt::OtherFocusReason);
}

bool SourcePickerPopover::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonRelease) {
        const QVariant index = watched->property("optIndex");
        if (index.isValid()) {
            selectOption(index.toInt());
            // Consumes the release so that it does not travel on to the card and its parents.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Escape counts as Cancel. Keys that a focused button or check box leaves unhandled pass up to the
// card, so Escape works from those too.
void SourcePickerPopover::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        hide();
        emit cancelled();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SourcePickerPopover::paintEvent(QPaintEvent *)
{
    const ThemePalette palette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset centres the 1 px outline on whole pixels, so it is drawn sharp and
    // stays inside the widget.
    path.addRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), 16, 16);
    painter.fillPath(path, QColor(QLatin1String(palette.surfaceRaised)));
    painter.setPen(QPen(QColor(255, 255, 255, 20), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}

} // namespace velmarinth
