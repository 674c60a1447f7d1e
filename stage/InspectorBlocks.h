#pragma once
// The inspector's small shared helpers: the label factories, the outlined
// button, the segmented-button sheet, the tinted icon loader, the counting
// phrase, the slider mapping every inspector slider uses, the kinds' accent
// colours, the selection rings of painted tiles and the moment tile.
// Free functions, GUI thread only; every factory returns a widget without a
// parent for the caller's layout to adopt.

#include "gui/stagekit/ClockText.h"

#include <QColor>
#include <QPainterPath>
#include <QPixmap>
#include <QString>

class QLabel;
class QPainter;
class QPushButton;
class QRectF;
class QSlider;

namespace velmarinth::stage {

// "m:ss" of a time in seconds, rounded to whole seconds; minutes run on.
using velmarinth::clockText;

QLabel *hintLabel(const QString &text);
QLabel *rowLabel(const QString &text);
QLabel *eyebrowLabel(const QString &text, const QString &color);
QLabel *noteLabel(const QString &text);
QLabel *valueReadout();
// Upper-cased caption over a section of a card.
QLabel *sectionCaption(const QString &text);
QPushButton *outlineButton(const QString &text, int height);
QString segmentedButtonStyle();

// ":/icons/stage/<name>.svg" at px logical pixels, every drawn pixel in
// `tint` when it is valid; null when there is no such icon.
QPixmap inspectorIcon(const QString &name, int px, double devicePixelRatio, const QColor &tint);

// "none", "1 <singular>", "<n> <plural>".
QString countPhrase(int n, const char *singular, const char *plural);

// Every inspector slider runs 0..1000 and maps linearly onto its dynamic
// properties "lo" and "hi". Setting truncates to the step below.
double sliderValue(const QSlider *slider);
void setSliderValue(QSlider *slider, double value);

// The accent of an inspector object kind (an int of InspectorObjectKind).
QString objectKindColor(int kind);

// The checked ring pair and the focus ring of the painted tiles.
void paintSelectionRings(QPainter &painter, const QRectF &rect, double radius, bool checked, bool focused);
// The pointer arrow of size s with its top-left at origin.
QPainterPath cursorArrowPath(const QPointF &origin, double s);

// The text in an emphasised span of rich text (the text is our own, not escaped).
QString keyEmphasis(const QString &text);

// The "Report" link under AI-written content; callers connect its click.
QPushButton *makeReportLink();

// WCAG 2.0 relative luminance of a colour (0 black .. 1 white).
double relativeLuminance(const QColor &color);
// WCAG contrast ratio of two colours, 1..21.
double contrastRatio(const QColor &a, const QColor &b);

// A tile that asks for a moment at the playhead.
QPushButton *momentTile(const QString &icon, const QString &accent, const QString &title,
                        const QString &description, const QString &dotColor, double devicePixelRatio);

} // namespace velmarinth::stage
