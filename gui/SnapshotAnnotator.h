#pragma once
// A transparent layer that annotates one picture rectangle with freehand
// strokes (recognised into arrows and shapes), text labels and numbered
// pins. Marks are kept normalised to the picture, so the same list paints
// over any size of it.
//
// Unlocked it takes the mouse and keys itself, paints its marks and edits
// text in place. Locked it stays hidden and mouse-transparent; its host
// forwards pressAt/moveAt/releaseAt, paints the marks itself and asks for
// the stroke being drawn through strokePreview(); text is then asked for
// through the text prompt (a modal dialog unless a host replaces it).
//
// GUI thread only.
#include "gui/LibraryViewInterfaces.h"
#include "gui/ink/AnnotationInk.h"
#include "recording/edit/AnnotationMark.h"

#include <QColor>
#include <QList>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>

class QLineEdit;

namespace velmarinth {

class SnapshotAnnotator : public QWidget, public SnapshotAnnotatorInterface {
    Q_OBJECT
public:
    // Asks for a label's text; returns false when the user cancelled.
    using TextPrompt = std::function<bool(QWidget *dialogParent, QString *text)>;

    explicit SnapshotAnnotator(QWidget *parent = nullptr);

    void setTool(const QString &tool) override;
    QString tool() const override { return m_tool; }
    void setColor(const QColor &color);
    QColor color() const { return m_color; }
    void setImageRect(const QRectF &rect);
    QRectF imageRect() const { return m_imageRect; }
    void setLocked(bool locked);
    bool isLocked() const { return m_locked; }
    void setMarks(const QList<recording::AnnotationMark> &marks);
    QList<recording::AnnotationMark> marks() const { return m_marks; }
    void clearMarks();
    void undoLast();

    void pressAt(const QPointF &point, QWidget *dialogParent = nullptr);
    void moveAt(const QPointF &point);
    void releaseAt(const QPointF &point);

    QList<recording::AnnotationMark> strokePreview() const;
    bool isDrawing() const { return m_drawing; }
    // The open in-place editor, or null.
    QLineEdit *textEditor() const;

    // Replaces the modal "Add text" dialog of the locked text tool (tests and
    // hosts with their own prompt).
    void setTextPrompt(TextPrompt prompt);

signals:
    void marksChanged(const QList<velmarinth::recording::AnnotationMark> &marks);
    void toolCleared();
    void previewChanged();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QPointF normalise(const QPointF &point) const;
    double strokePixelWidth() const;
    void applyToolCursor();
    void openEditor(const QPointF &at);
    void commitEditor();
    void closeEditor();
    void appendMark(const recording::AnnotationMark &mark);

    QRectF m_imageRect;
    QList<recording::AnnotationMark> m_marks;
    QString m_tool;
    QColor m_color = QColor(QStringLiteral("#7B6CF6"));
    AnnotationInk m_ink;
    bool m_drawing = false;
    bool m_locked = false;
    QPointer<QLineEdit> m_editor;
    QPointF m_textAnchor;
    TextPrompt m_textPrompt;
};

} // namespace velmarinth
