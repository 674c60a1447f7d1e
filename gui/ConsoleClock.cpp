/*
 * Turns take seconds into text and builds the pill that shows them. makeRecordingPill creates the
 * frame and hands both labels back through its reference parameters; styleRecordingPill then
 * colours those same three widgets, and can be called again whenever the paused state changes.
 */
#include "gui/ConsoleClock.h"

#include "foundation/ThemePalette.h"

#include <QFontInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>

namespace velmarinth {

QString formatTakeTime(qint64 seconds)
{
    // The remainder of a negative number is negative in C++, so without this clamp a minus sign
    // could land in the text.
    if (seconds < 0)
        seconds = 0;
    // The width of 2 is a minimum: 125 s gives 2 and 5, shown as "02:05".
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QFont takeTimeFont()
{
    QFont font(QStringLiteral("SF Mono"));
    if (!QFontInfo(font).exactMatch()) {
        font.setFamily(QStringLiteral("Menlo"));
        if (!QFontInfo(font).exactMatch())
            font.setFamily(QStringLiteral("Consolas"));
    }
    // Consolas is not probed, so this hint steers the substitute when it is missing too.
    font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFrame *makeRecordingPill(QWidget *parent, int sideMargin, int spacing, QLabel *&dot, QLabel *&timeLabel)
{
    auto *pill = new QFrame(parent);
    pill->setObjectName(QStringLiteral("recordingPill"));
    pill->setFixedHeight(28);
    auto *layout = new QHBoxLayout(pill);
    layout->setContentsMargins(sideMargin, 0, sideMargin, 0);
    layout->setSpacing(spacing);
    // The pill is the parent of both labels and deletes them with itself.
    dot = new QLabel(pill);
    dot->setFixedSize(8, 8);
    timeLabel = new QLabel(QStringLiteral("00:00"), pill);
    timeLabel->setObjectName(QStringLiteral("timeLabel"));
    timeLabel->setAlignment(Qt::AlignCenter);
    timeLabel->setAccessibleName(QStringLiteral("Recording duration"));
    timeLabel->setFont(takeTimeFont());
    layout->addWidget(dot);
    layout->addWidget(timeLabel);
    return pill;
}

void styleRecordingPill(QFrame *pill, QLabel *dot, QLabel *timeLabel, bool paused, int cornerRadius)
{
    const ThemePalette palette;
    const QLatin1String colour(paused ? palette.warning : palette.danger);
    const QLatin1String tint(paused ? "251, 191, 36" : "255, 59, 92");
    // QLabel derives from QFrame, so this rule reaches the labels too; their own sheets below
    // clear the border again.
    pill->setStyleSheet(QStringLiteral("QFrame { background-color: rgba(%1, 0.15); border: 1px solid rgba(%1, 0.3); "
                                       "border-radius: %2px; }")
                            .arg(tint)
                            .arg(cornerRadius));
    dot->setStyleSheet(QStringLiteral("QLabel { background-color: %1; border-radius: 4px; border: none; "
                                      "min-width: 8px; max-width: 8px; min-height: 8px; max-height: 8px; }")
                           .arg(colour));
    timeLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; border: none; }").arg(colour));
}

} // namespace velmarinth
