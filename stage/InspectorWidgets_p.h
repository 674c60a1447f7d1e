#pragma once
// The inspector's own widget classes, private to the stage library: the
// card frame, the eliding label, the wrapping layout, the width-locked
// scroll area and the painted tiles and swatches of the styling cards.
// Only the inspector's source files include this header. GUI thread only.

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QList>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QString>

class QHBoxLayout;
class QVBoxLayout;

namespace velmarinth::stage::anon {

// Writes a checked state from the model: no handler runs.
inline void setCheckedQuietly(QAbstractButton *button, bool on)
{
    if (!button)
        return;
    const bool blocked = button->blockSignals(true);
    // An auto-exclusive button refuses to uncheck itself: when the model
    // matches no option, none shows checked.
    const bool exclusive = button->autoExclusive();
    if (!on && exclusive)
        button->setAutoExclusive(false);
    button->setChecked(on);
    if (!on && exclusive)
        button->setAutoExclusive(true);
    button->blockSignals(blocked);
}

// A page of the context card. The stack asks every page, shown or not, for
// its height at a width; a page out of view answers 0 so that only the page
// on show sizes the card.
class ContextPageWidget : public QWidget {
public:
    int heightForWidth(int width) const override { return isHidden() ? 0 : QWidget::heightForWidth(width); }
};

class ElideLabel : public QLabel {
public:
    ElideLabel();
    QString fullText; // assign, then update(); the QLabel text is unused
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

class InspectorCard : public QFrame {
public:
    InspectorCard(const QString &iconName, const QColor &tint, const QString &title, double devicePixelRatio);
    ~InspectorCard() override;

    void setExpanded(bool on);
    // Open for good: what the inspector does with each of its cards.
    void pinOpen();
    bool eventFilter(QObject *watched, QEvent *event) override;

    QWidget *head = nullptr;
    QHBoxLayout *headLayout = nullptr;
    ElideLabel *summary = nullptr;
    QWidget *body = nullptr;
    QVBoxLayout *bodyLayout = nullptr;
    bool expanded = false;
    bool collapsible = true;
};

class FlowLayout : public QLayout {
public:
    FlowLayout(int horizontalSpacing = 6, int verticalSpacing = 6);
    ~FlowLayout() override;

    void addItem(QLayoutItem *item) override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    int count() const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override;
    void setGeometry(const QRect &rect) override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

private:
    int doLayout(const QRect &rect, bool apply) const;
    QList<QLayoutItem *> m_items;
    int m_hSpacing;
    int m_vSpacing;
};

class WidthLockedScrollArea : public QScrollArea {
public:
    WidthLockedScrollArea();

protected:
    bool viewportEvent(QEvent *event) override;
};

// A background style tile: None, Solid colour, Gradient, Animated gradient
// or Image. The picture is decoded once per path (through the wallpaper
// reader, so a FIFO or an oversized picture is refused) and only rescaled
// when the tile changes size.
class StyleTile : public QPushButton {
public:
    enum Kind { None = 0, Solid = 1, Gradient = 2, Animated = 3, Image = 4 };
    explicit StyleTile(int kind, QWidget *parent = nullptr);

    void setColors(const QColor &first, const QColor &second);
    void setImagePath(const QString &path);
    QSize sizeHint() const override;
    int heightForWidth(int width) const override;

    int kind;
    QColor color;
    QColor color2;
    QString imagePath;
    QImage picture; // decoded once per path
    QPixmap pixmap; // the picture scaled for the tile
    int decodes = 0;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void rescale();
};

class CursorStyleTile : public QPushButton {
public:
    CursorStyleTile(int kind, const QString &label, QWidget *parent = nullptr);
    void setPreviewColor(const QColor &color);
    QSize sizeHint() const override;
    int heightForWidth(int width) const override;

    int kind;
    QString label;
    QColor previewColor = Qt::white;

protected:
    void paintEvent(QPaintEvent *event) override;
};

class SwatchButton : public QPushButton {
public:
    explicit SwatchButton(const QSize &size, QWidget *parent = nullptr);
    void setColors(const QColor &first, const QColor &second = QColor());
    void setSwatchText(const QString &text);

    QColor color;
    QColor color2;
    QString text;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace velmarinth::stage::anon
