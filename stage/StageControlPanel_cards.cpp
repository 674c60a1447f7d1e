// The Zoom, Camera, iPhone, Text and Audio cards and the context pages that
// edit one timeline object (output, banner, zoom, blur, moment). Each card
// stores its controls in the panel's members named after them
// (m_autoZoomSwitch, m_cameraSwitch, …): setSmartProject, the pills'
// switches and the page syncs find them there. A builder that returns null
// leaves its card out (the frame skips it) or its page empty.
//
// As everywhere in the panel, a handler run because a project or a
// selection is being shown writes nothing: showing a banner of scale 2.5, a
// gain of 2.5 or an automatic iPhone size leaves the project as it came.

#include "stage/StageControlPanel.h"

#include "stage/InspectorBlocks.h"
#include "stage/InspectorWidgets_p.h"
#include "stage/StageSwitch.h"
#include "stage/DirectorDrawer.h"

#include "gui/stagekit/KeyChord.h"
#include "gui/stagekit/MessageBoxStyle.h"

#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velmarinth::stage {

namespace anon {

// The 3 x 3 position grid of the Camera and iPhone cards.
class CamGridFrame : public QWidget {
public:
    // The size is fixed once here and no layout may stretch it. The cells do not exist yet at this
    // point: buildGrid adds them afterwards, and resizeEvent places them.
    explicit CamGridFrame(QWidget *parent = nullptr)
        : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setFixedSize(160, 100);
    }
    // Kept equal to the fixed size set in the constructor; change both together.
    QSize sizeHint() const override { return {160, 100}; }

    // Child buttons in row-major order, owned by the frame through Qt's parent link. resizeEvent
    // casts the entries to CamGridCell without a check, so nothing else may be appended here.
    QList<QPushButton *> cells;

    // x and y of the grid's lines, outer edges included.
    void gridLines(int xs[4], int ys[4]) const
    {
        // Each line is rounded from the full width or height, so rounding errors don't add up
        // across the cells. At 160 x 100 the lines fall at x = 0, 53, 107, 160 and y = 0, 33, 67,
        // 100. paintEvent and resizeEvent both take their numbers from here, which keeps the drawn
        // lines and the cells aligned.
        xs[0] = 0;
        xs[1] = qRound(width() / 3.0);
        xs[2] = qRound(width() * 2 / 3.0);
        xs[3] = width();
        ys[0] = 0;
        ys[1] = qRound(height() / 3.0);
        ys[2] = qRound(height() * 2 / 3.0);
        ys[3] = height();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        int x[4], y[4];
        gridLines(x, y);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPen pen(QColor(QStringLiteral("#2B2D34")), 1);
        p.setPen(pen);
        p.setBrush(QColor(QStringLiteral("#131419")));
        // The half-pixel inset puts the centre of the 1 px pen on pixel centres, so the rounded
        // border stays sharp and isn't clipped at the widget's edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        // Straight lines at whole coordinates are crisp without antialiasing; it was needed just
        // for the rounded corners.
        p.setRenderHint(QPainter::Antialiasing, false);
        // Indexes 0 and 3 are the outer edges, which the rounded border already draws, so the loop
        // covers just the two inner lines in each direction. They start at 1 and end at size - 2
        // to stay inside that border.
        for (int i = 1; i <= 2; ++i) {
            p.drawLine(x[i], 1, x[i], height() - 2);
            p.drawLine(1, y[i], width() - 2, y[i]);
        }
    }
    void resizeEvent(QResizeEvent *event) override;
};

// One cell of the grid: a checkable button that paints itself and hands arrow keys to a callback.
// It draws no border, since the lines between cells belong to CamGridFrame and show through the
// gaps that resizeEvent leaves.
class CamGridCell : public QPushButton {
public:
    // The frame becomes the parent, so it owns the cell, and the cell's geometry is in the frame's
    // coordinates.
    CamGridCell(int row, int column, std::function<void(int, int)> move, CamGridFrame *frame)
        : QPushButton(frame)
        , row(row)
        , column(column)
        , m_move(std::move(move))
    {
    }

    // Both must lie in 0..2: the frame reads its line arrays at index + 1, and those arrays have
    // four entries.
    int row;
    int column;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        // Exactly one of the two becomes -1 or 1, so a key press moves one step along one axis and
        // never diagonally.
        int dc = 0, dr = 0;
        switch (event->key()) {
        case Qt::Key_Left:
            dc = -1;
            break;
        case Qt::Key_Right:
            dc = 1;
            break;
        case Qt::Key_Up:
            dr = -1;
            break;
        case Qt::Key_Down:
            dr = 1;
            break;
        default:
            // Space, Tab and the other keys keep the normal button behaviour. The early return
            // also keeps them away from m_move.
            QPushButton::keyPressEvent(event);
            return;
        }
        // Calling an empty std::function throws, hence the test.
        if (m_move)
            m_move(dc, dr);
        // An arrow counts as handled even when the move is refused at the grid's edge; otherwise
        // the event would go on to the parent widgets, where a scroll area could scroll on it. The
        // base class is skipped for arrows, so QPushButton's own arrow navigation doesn't run as
        // well.
        event->accept();
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = rect();
        // Builds the outline for a given box, because paintEvent needs it twice: at full size for
        // the fill and inset for the focus ring.
        auto cellPath = [this](const QRectF &box) {
            // Only the grid's outer corners are rounded.
            QPainterPath path;
            // One less than the frame's radius of 10, as the cell sits 1 px inside the frame; the
            // two curves then run parallel.
            const double rad = 9;
            // Each flag is true for one corner cell, so a cell has at most one rounded corner and
            // the five others are plain rectangles.
            const bool tl = row == 0 && column == 0, tr = row == 0 && column == 2;
            const bool br = row == 2 && column == 2, bl = row == 2 && column == 0;
            // The outline runs clockwise from the top left. Each side stops short by the radius
            // where a corner is rounded, and a quadratic curve with the box's corner as control
            // point closes that gap.
            path.moveTo(box.left() + (tl ? rad : 0), box.top());
            path.lineTo(box.right() - (tr ? rad : 0), box.top());
            if (tr)
                path.quadTo(box.topRight(), QPointF(box.right(), box.top() + rad));
            path.lineTo(box.right(), box.bottom() - (br ? rad : 0));
            if (br)
                path.quadTo(box.bottomRight(), QPointF(box.right() - rad, box.bottom()));
            path.lineTo(box.left() + (bl ? rad : 0), box.bottom());
            if (bl)
                path.quadTo(box.bottomLeft(), QPointF(box.left(), box.bottom() - rad));
            path.lineTo(box.left(), box.top() + (tl ? rad : 0));
            if (tl)
                path.quadTo(box.topLeft(), QPointF(box.left() + rad, box.top()));
            path.closeSubpath();
            return path;
        };
        const QPainterPath path = cellPath(r);
        // The checked fill wins over the hover fill, so the chosen cell looks the same under the
        // mouse. A cell that is neither paints nothing and lets the frame's background show.
        if (isChecked())
            p.fillPath(path, QColor(124, 108, 245, 46));
        else if (underMouse())
            p.fillPath(path, QColor(QStringLiteral("#232732")));
        if (isChecked()) {
            // Distance of the dot from the outer edge: 30 % of the shorter side, but at least 10.
            // At the fixed size a cell is about 51 x 31, which gives 9.3, so the minimum of 10
            // applies.
            const double m = std::max(std::min(r.width(), r.height()) * 0.3, 10.0);
            // The dot leans towards the side the cell stands for: top left draws it 10 px from the
            // left and the top, the centre cell in its middle, and the top centre cell centred
            // across but near the top.
            const double x = column == 0 ? r.left() + m : column == 2 ? r.right() - m : r.center().x();
            const double y = row == 0 ? r.top() + m : row == 2 ? r.bottom() - m : r.center().y();
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(QStringLiteral("#4AA3FF")));
            p.drawEllipse(QPointF(x, y), 5.5, 5.5);
        }
        // Drawn last so that neither the fill nor the dot covers it. The 1.5 px inset leaves room
        // for the 2 px pen, half of which lies outside the path.
        if (hasFocus()) {
            p.setPen(QPen(QColor(QStringLiteral("#7C6CF5")), 2));
            p.setBrush(Qt::NoBrush);
            p.drawPath(cellPath(r.adjusted(1.5, 1.5, -1.5, -1.5)));
        }
    }

private:
    // Receives the column step first and the row step second, the same order as moveInGrid's last
    // two parameters.
    std::function<void(int, int)> m_move;
};

// Defined after CamGridCell because it reads the cell's row and column, which needs the complete
// type. Qt holds back the resize event of a hidden widget until it is first shown, so cells added
// after the constructor are still placed. A cell added later than that stays unplaced until the
// next resize.
void CamGridFrame::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    int x[4], y[4];
    gridLines(x, y);
    for (QPushButton *button : std::as_const(cells)) {
        auto *cell = static_cast<CamGridCell *>(button);
        // One pixel is left free on each side so that the frame's border and lines stay visible.
        // With lines at 0, 53 and 107, the first cell covers x = 1..51 and the second starts at
        // 54.
        cell->setGeometry(x[cell->column] + 1, y[cell->row] + 1, x[cell->column + 1] - x[cell->column] - 2,
                          y[cell->row + 1] - y[cell->row] - 2);
    }
}

} // namespace anon

namespace {

// One entry of the position table. The entry's index is also its place in the grid: row = index /
// 3, column = index % 3. Reordering entries would therefore move them on screen and break the link
// between a cell and its codes.
struct GridPosition {
    const char *name;
    // Cast to the type of m_project.camera.layout when the cell is clicked. The codes don't follow
    // the grid's order (the top row is 3, 4, 2), so they can't be worked out from the index.
    int cameraCode;
    // Written as text into m_project.iphone.layout.
    const char *iphoneCode;
};
// Row-major: the same table places the camera (by code) and the phone (by text).
const GridPosition kGrid[9] = {{"Top left", 3, "tl"},    {"Top centre", 4, "tc"}, {"Top right", 2, "tr"},
                               {"Middle left", 5, "ml"}, {"Centre", 8, "cc"},     {"Middle right", 6, "mr"},
                               {"Bottom left", 1, "bl"}, {"Bottom centre", 7, "bc"}, {"Bottom right", 0, "br"}};

// One caption font: the label on the button, the value stored in the banner or as the default, and
// the family used to draw the button itself.
struct Choice {
    const char *label;
    const char *value;
    // Null leaves the button in its ordinary font. buildBannerPanel tests for null, while
    // makeTextCard relies on the first entry being the one without a family and starts at index 1.
    const char *family;
};
// makeTextCard clamps its index to 0..3 and expects four buttons, so a change in the number of
// fonts has to be carried through there as well.
const Choice kFonts[4] = {{"Sans", "", nullptr},
                          {"Serif", "serif", "New York"},
                          {"Round", "rounded", "SF Pro Rounded"},
                          {"Mono", "mono", "SF Mono"}};

// A preset caption colour: the name serves as tooltip and accessible name, and the colour text is
// what gets stored in the banner.
struct Swatch {
    const char *name;
    const char *color;
};
// The order is shared with m_bannerSwatches: buildBannerPanel adds one button per entry, and
// syncCaptionSwatches reads this table at the button's index.
const Swatch kCaptionSwatches[6] = {{"White", "#FFFFFF"}, {"Lilac", "#C9C2FF"}, {"Sun", "#FFD24D"},
                                    {"Mint", "#6FE0A8"},  {"Sky", "#7CC4FF"},   {"Rose", "#FFA3C0"}};

// The background that updateContrastWarning measures a caption colour against.
const char *const kCaptionPill = "#1A1A1A";


// Installs the layout on the page at once, so widgets added to it later become children of the
// page and are deleted with it. Margins are zero because the surrounding card or panel supplies
// them.
QVBoxLayout *pageLayout(QWidget *page)
{
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    return layout;
}

// A page slider: row label, 0..1000 slider over lo..hi, readout.
QSlider *pageSlider(QVBoxLayout *layout, const QString &label, double lo, double hi, const QString &accessibleName,
                    QLabel **readout)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(rowLabel(label), 1);
    auto *slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, 1000);
    slider->setFixedWidth(130);
    // The slider itself holds whole steps from 0 to 1000, so the range it stands for travels with
    // it as properties. Handlers should read it through sliderValue and not through value().
    slider->setProperty("lo", lo);
    slider->setProperty("hi", hi);
    slider->setAccessibleName(accessibleName);
    slider->setCursor(Qt::PointingHandCursor);
    *readout = valueReadout();
    row->addWidget(slider);
    row->addWidget(*readout);
    // Until the row joins a layout that sits on a widget, its label, slider and readout have no
    // parent. The caller must connect valueChanged and write the readout itself: no "readout"
    // property is set here, unlike in addLevelRow.
    layout->addLayout(row);
    return slider;
}

// A checkable button for rows in which one choice is active. The callers connect to clicked, which
// a call to setChecked doesn't emit, so a sync can mark the current choice without writing to the
// project.
QPushButton *segButton(const QString &text, int height)
{
    auto *button = new QPushButton(text);
    button->setObjectName(QStringLiteral("seg"));
    button->setCheckable(true);
    button->setAutoExclusive(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedHeight(height);
    button->setStyleSheet(segmentedButtonStyle());
    return button;
}

// For hints that carry markup, such as an emphasised key. Pass fixed text here: a stray < in user
// text would be read as a tag.
QLabel *richHint(const QString &text)
{
    QLabel *hint = hintLabel(text);
    hint->setTextFormat(Qt::RichText);
    return hint;
}

} // namespace

// ---------------------------------------------------------------- camera

void StageControlPanel::moveInGrid(const QList<QPushButton *> &cells, QPushButton *from, int dCol, int dRow)
{
    // The position comes from the properties that buildGrid sets on each cell, so this works on
    // plain QPushButtons and serves both grids without knowing CamGridCell.
    const int row = from->property("gridRow").toInt() + dRow;
    const int col = from->property("gridCol").toInt() + dCol;
    // There is no wrapping at the edges. From the top right cell (row 0, column 2) a step right
    // would give column 3, so nothing changes and the focus stays.
    if (row < 0 || row > 2 || col < 0 || col > 2)
        return;
    for (QPushButton *cell : cells) {
        if (cell->property("gridRow").toInt() == row && cell->property("gridCol").toInt() == col) {
            // A real click, not setChecked: it runs the cell's clicked handler, which writes the
            // new position and commits it. An arrow key thus does the same as a mouse click on the
            // neighbour.
            cell->click();
            // The focus moves along, so the next arrow key starts from the new cell.
            cell->setFocus(Qt::TabFocusReason);
            return;
        }
    }
}

namespace {

// Builds the nine cells of a grid; `clicked` gets the cell's table row.
anon::CamGridFrame *buildGrid(const QString &accessibleName, const QString &cellPrefix, QList<QPushButton *> &cells,
                              const std::function<void(QPushButton *, int, int)> &move,
                              const std::function<void(int)> &clicked, QObject *context)
{
    // The frame has no parent yet; the caller adds it to a layout, which gives it one.
    auto *frame = new anon::CamGridFrame;
    frame->setAccessibleName(accessibleName);
    for (int i = 0; i < 9; ++i) {
        const int row = i / 3, col = i % 3;
        anon::CamGridCell *cell = nullptr;
        // cells is captured by reference and read when a key is pressed, so the list must outlive
        // the grid; both callers pass a member of the panel. The list must also be empty on entry,
        // because cells.at(i) expects the i-th cell of this grid at index i.
        cell = new anon::CamGridCell(
            row, col, [move, &cells, i](int dc, int dr) { move(cells.at(i), dc, dr); }, frame);
        cell->setCheckable(true);
        // Qt applies auto-exclusion among buttons with the same parent. The nine cells share the
        // frame, so they form a group of their own, apart from the shape buttons on the same card.
        cell->setAutoExclusive(true);
        cell->setCursor(Qt::PointingHandCursor);
        cell->setFocusPolicy(Qt::StrongFocus);
        // Makes Qt repaint the cell when the mouse enters or leaves, which the hover fill in
        // paintEvent depends on.
        cell->setAttribute(Qt::WA_Hover);
        // Read back by moveInGrid. They repeat the cell's own row and column, so the two pairs
        // must agree.
        cell->setProperty("gridRow", row);
        cell->setProperty("gridCol", col);
        const QString name = QString::fromLatin1(kGrid[i].name);
        cell->setAccessibleName(cellPrefix.arg(name));
        cell->setToolTip(name);
        // Connected to clicked, so checking a cell from code doesn't write a position. With the
        // panel as context the connection ends when the panel is destroyed.
        QObject::connect(cell, &QPushButton::clicked, context, [clicked, i] { clicked(i); });
        // Two lists with the same cells: the frame's is used to place them, the panel's for arrow
        // keys and for access from outside the frame.
        frame->cells.append(cell);
        cells.append(cell);
    }
    return frame;
}

} // namespace

// Builds the head switch first and the options block below it. The pieces are joined by the
// toggled connection, which greys out the block whenever the switch changes, whether the user or a
// sync changed it.
QWidget *StageControlPanel::makeCameraCard()
{
    auto *card = new anon::InspectorCard(QStringLiteral("camera"), QColor(QStringLiteral("#4AA3FF")),
                                         QStringLiteral("Camera"), devicePixelRatioF());
    card->setProperty("card", QStringLiteral("camera"));
    m_cameraSwitch = addHeadSwitch(card, QStringLiteral("Camera"), [this](bool on) { m_project.camera.enabled = on; });
    // The options follow the switch on a sync as well.
    connect(m_cameraSwitch, &QCheckBox::toggled, this, [this](bool on) {
        // The connection is made before the options exist, so the handler tests the pointer.
        if (m_cameraOptions)
            m_cameraOptions->setEnabled(on);
    });

    // The options share one widget so that a single setEnabled call covers the grid, the slider,
    // the shapes and the switches.
    m_cameraOptions = new QWidget;
    auto *options = pageLayout(m_cameraOptions);
    options->addWidget(sectionCaption(QStringLiteral("Position")));
    auto *grid = buildGrid(
        QStringLiteral("Camera position"), QStringLiteral("Camera position: %1"), m_cameraGridCells,
        [this](QPushButton *from, int dc, int dr) { moveInGrid(m_cameraGridCells, from, dc, dr); },
        [this](int i) {
            // The cell's index picks the table row: a click on the top left cell, index 0, writes
            // code 3.
            m_project.camera.layout = static_cast<decltype(m_project.camera.layout)>(kGrid[i].cameraCode);
            // Both coordinates are reset together with the layout and before the single
            // commitChange, so no commit carries a new grid position with old coordinates.
            m_project.camera.cx = -1;
            m_project.camera.cy = -1;
            commitChange();
        },
        this);
    // Left-aligned so that the fixed 160 px frame isn't centred in a wider card.
    options->addWidget(grid, 0, Qt::AlignLeft);
    // The slider works in percent and the project in fractions: 25 on the slider is stored as
    // 0.25, and the range 5..50 gives 0.05..0.5.
    m_cameraSizeSlider = addSliderRow(options, QStringLiteral("Camera size"), 5, 50, QStringLiteral("Camera size"),
                                      [this](double v) { m_project.camera.size = v / 100; });
    m_cameraSizeSlider->setProperty("readoutSuffix", QStringLiteral("%"));
    options->addWidget(sectionCaption(QStringLiteral("Shape")));
    auto *shapes = new QHBoxLayout;
    shapes->setSpacing(6);
    struct Shape {
        const char *text;
        const char *name;
        // Stored as it is in m_project.camera.round. The circle has the largest value, 0.5, and
        // the square has 0.
        double round;
    };
    static const Shape kShapes[3] = {{"● Circle", "Circle", 0.5}, {"▢ Rounded", "Rounded", 0.18}, {"▪ Square", "Square", 0.0}};
    for (const Shape &shape : kShapes) {
        // The text starts with a symbol outside Latin-1, so it needs fromUtf8; the plain name
        // below can stay Latin-1.
        QPushButton *button = segButton(QString::fromUtf8(shape.text), 28);
        button->setAccessibleName(QStringLiteral("Camera shape: %1").arg(QLatin1String(shape.name)));
        const double round = shape.round;
        // Listens to clicked, so marking the current shape from code doesn't commit anything.
        connect(button, &QPushButton::clicked, this, [this, round] {
            m_project.camera.round = round;
            commitChange();
        });
        shapes->addWidget(button, 1);
        m_cameraShapeButtons.append(button);
    }
    options->addLayout(shapes);
    m_cameraMirrorSwitch = addSwitchRow(options, QStringLiteral("Mirror camera"), QStringLiteral("Mirror camera"),
                                        [this](bool on) { m_project.camera.mirror = on; });
    m_cameraBorderSwitch = addSwitchRow(options, QStringLiteral("White border"), QStringLiteral("Camera white border"),
                                        [this](bool on) { m_project.camera.border = on; });
    options->addWidget(richHint(QStringLiteral("Time-scoped camera moments live on the timeline — press %1 or drag "
                                               "along the CAM lane. Hiding the camera is visual only: your mic keeps "
                                               "recording.")
                                    .arg(keyEmphasis(QStringLiteral("＋ at the playhead")))));
    card->bodyLayout->addWidget(m_cameraOptions);
    // toggled fires on a change only, so the starting state has to be set by hand from the project
    // as it stands now.
    m_cameraOptions->setEnabled(m_project.camera.enabled);
    return card;
}

// Built like the camera card, with a text code for the position. The size slider runs from 20 to
// 100 and is mapped linearly to 0.05..0.90 in the project: 20 gives 0.05, 60 gives 0.05 + 40/80 *
// 0.85 = 0.475, and 100 gives 0.90. Code that sets the slider from a stored size has to apply the
// inverse.
QWidget *StageControlPanel::makeIPhoneCard()
{
    auto *card = new anon::InspectorCard(QStringLiteral("iphone"), QColor(QStringLiteral("#3BC8E0")),
                                         QStringLiteral("iPhone"), devicePixelRatioF());
    card->setProperty("card", QStringLiteral("iphone"));
    m_iphoneSwitch =
        addHeadSwitch(card, QStringLiteral("iPhone layer"), [this](bool on) { m_project.iphone.enabled = on; });
    // The options follow the switch on a sync as well.
    connect(m_iphoneSwitch, &QCheckBox::toggled, this, [this](bool on) {
        // As on the camera card, the options are created after this connection, hence the test.
        if (m_iphoneOptions)
            m_iphoneOptions->setEnabled(on);
    });

    m_iphoneOptions = new QWidget;
    auto *options = pageLayout(m_iphoneOptions);
    options->addWidget(sectionCaption(QStringLiteral("Position")));
    auto *grid = buildGrid(
        QStringLiteral("iPhone position"), QStringLiteral("iPhone position: %1"), m_iphoneGridCells,
        [this](QPushButton *from, int dc, int dr) { moveInGrid(m_iphoneGridCells, from, dc, dr); },
        [this](int i) {
            // The same table row as for the camera, but its text code: index 0 writes "tl".
            m_project.iphone.layout = QString::fromLatin1(kGrid[i].iphoneCode);
            // Reset before the commit for the same reason as on the camera card: layout and
            // coordinates change in one step.
            m_project.iphone.cx = -1;
            m_project.iphone.cy = -1;
            commitChange();
        },
        this);
    options->addWidget(grid, 0, Qt::AlignLeft);
    // A size of 0 or less means "as it sat on screen": only a user's move
    // replaces it with a fixed size.
    m_iphoneSizeSlider = addSliderRow(options, QStringLiteral("iPhone size"), 20, 100, QStringLiteral("iPhone size"),
                                      [this](double v) { m_project.iphone.size = 0.05 + (v - 20) / 80 * 0.85; });
    m_iphoneFrameSwitch = addSwitchRow(options, QStringLiteral("Device frame"), QStringLiteral("iPhone device frame"),
                                       [this](bool on) { m_project.iphone.frame = on; });
    options->addWidget(richHint(QStringLiteral("The phone opens exactly where it sat on screen. Drag it in the "
                                               "preview, or press %1 to hide or feature it for a stretch of the "
                                               "timeline.")
                                    .arg(keyEmphasis(QStringLiteral("＋ at the playhead")))));
    card->bodyLayout->addWidget(m_iphoneOptions);
    // Sets the starting state, which no toggled signal has announced yet.
    m_iphoneOptions->setEnabled(m_project.iphone.enabled);
    // The card starts hidden whatever the switch says, so it takes an explicit show to bring it
    // up.
    card->hide();
    return card;
}

// One page for three kinds of selection, told apart by m_selectionKind: 3 is a camera span, 5 an
// iPhone span and 6 an annotation. The fade slider writes to spans of kinds 3 and 5; the jump
// button also handles kind 6. A change of length isn't made here but requested by signal.
QWidget *StageControlPanel::makeMomentPanel()
{
    auto *page = new anon::ContextPageWidget;
    page->setObjectName(QStringLiteral("momentPage"));
    auto *layout = pageLayout(page);

    // A widget of its own, not just a layout, so the label, slider and readout can be hidden or
    // shown in one call. An annotation has no fade that this slider could write.
    m_momentFadeRow = new QWidget;
    auto *fade = new QHBoxLayout(m_momentFadeRow);
    fade->setContentsMargins(0, 0, 0, 0);
    fade->addWidget(rowLabel(QStringLiteral("Fade")), 1);
    m_momentFadeSlider = new QSlider(Qt::Horizontal);
    // Range and properties are both 0..1000, so the slider's position is the fade in milliseconds.
    m_momentFadeSlider->setRange(0, 1000);
    m_momentFadeSlider->setProperty("lo", 0.0);
    m_momentFadeSlider->setProperty("hi", 1000.0);
    m_momentFadeSlider->setFixedWidth(130);
    m_momentFadeSlider->setCursor(Qt::PointingHandCursor);
    m_momentFadeSlider->setAccessibleName(QStringLiteral("Camera moment fade"));
    m_momentFadeReadout = valueReadout();
    fade->addWidget(m_momentFadeSlider);
    fade->addWidget(m_momentFadeReadout);
    layout->addWidget(m_momentFadeRow);
    connect(m_momentFadeSlider, &QSlider::valueChanged, this, [this] {
        const double ms = sliderValue(m_momentFadeSlider);
        // The readout is updated before the userEdit test, so it also follows when a selection is
        // merely being shown. 400 ms reads "0.4s".
        m_momentFadeReadout->setText(QStringLiteral("%1s").arg(ms / 1000.0, 0, 'f', 1));
        if (!userEdit())
            return;
        // Picks the list that m_selectionIndex refers to. For any other kind the pointer stays
        // null and the handler leaves without writing.
        QList<recording::CameraSpan> *spans = m_selectionKind == 3   ? &m_project.camera.spans
                                              : m_selectionKind == 5 ? &m_project.iphone.spans
                                                                     : nullptr;
        // The index is checked against the list as it is now, because the spans may have changed
        // since the selection was made.
        if (!spans || m_selectionIndex < 0 || m_selectionIndex >= spans->size())
            return;
        (*spans)[m_selectionIndex].easeMs = std::llround(ms);
        commitChange();
    });

    auto *lengths = new QHBoxLayout;
    lengths->setSpacing(4);
    lengths->addWidget(rowLabel(QStringLiteral("Length")), 1);
    struct Length {
        const char *text;
        double sec;
    };
    // Seconds, apart from the -1 of "To end", which is passed on as it is. Whoever handles
    // momentLengthRequested must treat a negative value as that choice and not as a length.
    static const Length kLengths[5] = {{"2 s", 2}, {"3 s", 3}, {"4 s", 4}, {"8 s", 8}, {"To end", -1}};
    for (const Length &length : kLengths) {
        const QString text = QString::fromLatin1(length.text);
        QPushButton *chip = outlineButton(text, 22);
        chip->setCheckable(true);
        // Exclusive buttons can't all be unchecked by a click or simple uncheck, but a moment may
        // have a length that none of the chips offers. The click handler therefore does the
        // exclusion itself.
        chip->setAutoExclusive(false);
        chip->setAccessibleName(QStringLiteral("Moment length: %1").arg(text));
        chip->setProperty("sec", length.sec);
        // setStyleSheet replaces the whole sheet, so the checked rule is appended to the style
        // that outlineButton gave the chip.
        chip->setStyleSheet(chip->styleSheet()
                            + QStringLiteral("QPushButton:checked { color: %1; border-color: %1; background: %2; }")
                                  .arg(QStringLiteral("#F4F5F8"), QStringLiteral("#2A2D38")));
        connect(chip, &QPushButton::clicked, this, [this, chip] {
            // The clicked chip is included on purpose: a click on a chip that was already checked
            // has just unchecked it, and this turns it on again. The list is read at click time,
            // so it includes chips added after this connection.
            for (QPushButton *other : std::as_const(m_momentLengthChips))
                anon::setCheckedQuietly(other, other == chip);
            // The page leaves the span alone and passes on the wish in seconds, since this handler
            // has neither the clip's end nor the neighbouring moments at hand.
            emit momentLengthRequested(chip->property("sec").toDouble());
        });
        lengths->addWidget(chip);
        m_momentLengthChips.append(chip);
    }
    layout->addLayout(lengths);

    auto *jump = new QHBoxLayout;
    m_momentJumpButton = outlineButton(QStringLiteral("Jump to start"), 22);
    m_momentJumpButton->setAccessibleName(QStringLiteral("Jump to the start of this moment"));
    connect(m_momentJumpButton, &QPushButton::clicked, this, [this] {
        const int i = m_selectionIndex;
        // Covers the case of no selection; the upper bound is tested below against the list that
        // belongs to the kind.
        if (i < 0)
            return;
        // Starts are stored in milliseconds while jumpRequested takes seconds: 2500 becomes 2.5.
        // Dividing by 1000.0 and not by 1000 keeps the fraction.
        if (m_selectionKind == 5 && i < m_project.iphone.spans.size())
            emit jumpRequested(m_project.iphone.spans.at(i).start / 1000.0);
        else if (m_selectionKind == 6 && i < m_project.annotations.size())
            emit jumpRequested(m_project.annotations.at(i).startMs / 1000.0);
        else if (m_selectionKind == 3 && i < m_project.camera.spans.size())
            emit jumpRequested(m_project.camera.spans.at(i).start / 1000.0);
    });
    jump->addWidget(m_momentJumpButton);
    jump->addStretch(1);
    layout->addLayout(jump);

    // Created empty, because the wording depends on the kind of moment selected. It is rich text,
    // so whoever fills it must escape any text that isn't fixed.
    m_momentHint = hintLabel(QString());
    m_momentHint->setTextFormat(Qt::RichText);
    layout->addWidget(m_momentHint);
    return page;
}

// ---------------------------------------------------------------- zoom

QWidget *StageControlPanel::makeZoomCard()
{
    auto *card = new anon::InspectorCard(QStringLiteral("zoom-in"), QColor(QStringLiteral("#A99FFF")),
                                         QStringLiteral("Zoom"), devicePixelRatioF());
    card->setProperty("card", QStringLiteral("zoom"));
    m_autoZoomSwitch =
        addHeadSwitch(card, QStringLiteral("Auto-zoom"), [this](bool on) { m_project.zoom.autoZoom = on; });

    // The level serves two purposes: it is kept in the project as the general zoom level, and it
    // is copied at once into the existing segments whose edit flag is off.
    m_zoomIntensitySlider = addSliderRow(card->bodyLayout, QStringLiteral("Intensity"), 1, 4,
                                         QStringLiteral("Zoom intensity"), [this](double v) {
                                             m_project.zoom.level = v;
                                             // Zooms set by hand keep their own level.
                                             for (recording::ZoomSegment &z : m_project.zoom.segments) {
                                                 if (!z.edit)
                                                     z.level = v;
                                             }
                                         });
    m_zoomIntensitySlider->setProperty("readoutDecimals", 1);
    m_zoomIntensitySlider->setProperty("readoutSuffix", QStringLiteral("×"));
    // addSliderRow returns the slider alone, so its label is fetched from the "readout" property.
    // The pointer is null if that property holds no label.
    m_zoomIntensityValue = qobject_cast<QLabel *>(m_zoomIntensitySlider->property("readout").value<QObject *>());
    card->bodyLayout->addWidget(richHint(
        QStringLiteral("Auto-zoom follows your clicks. %1 — drag it to retime, edges to resize.")
            .arg(QStringLiteral("<b style=\"color:#C9CDD8;font-weight:600;\">Each zoom is a chip on the timeline</b>"))));
    return card;
}

// Two sliders for the selected zoom segment. Both handlers update their readout first and then
// look the segment up, so showing a selection refreshes the text without touching the project.
QWidget *StageControlPanel::buildZoomPanel()
{
    auto *page = new anon::ContextPageWidget;
    page->setObjectName(QStringLiteral("zoomPage"));
    auto *layout = pageLayout(page);
    m_zoomLevelSlider = pageSlider(layout, QStringLiteral("Level"), 1, 4, QStringLiteral("Zoom level"), &m_zoomLevelValue);
    m_zoomHoldSlider = pageSlider(layout, QStringLiteral("Hold"), 0.5, 10, QStringLiteral("Zoom hold duration"),
                                  &m_zoomHoldValue);
    layout->addWidget(hintLabel(QStringLiteral("Drag the chip on the timeline to retime; drag its edges to stretch. "
                                               "“Make it longer” in the AI bar works too.")));
    // Looks the segment up anew on each call and returns null unless a zoom, kind 1, with a valid
    // index is selected. The pointer goes into the list's storage, so it must not be kept once the
    // list can change, for instance across commitChange.
    auto selected = [this]() -> recording::ZoomSegment * {
        if (m_selectionKind != 1 || m_selectionIndex < 0 || m_selectionIndex >= m_project.zoom.segments.size())
            return nullptr;
        return &m_project.zoom.segments[m_selectionIndex];
    };
    // The lambda `selected` is captured by copy; a reference would dangle as soon as this builder
    // returns.
    connect(m_zoomLevelSlider, &QSlider::valueChanged, this, [this, selected] {
        const double v = sliderValue(m_zoomLevelSlider);
        m_zoomLevelValue->setText(QStringLiteral("%1×").arg(v, 0, 'f', 1));
        recording::ZoomSegment *z = selected();
        if (!userEdit() || !z)
            return;
        z->level = v;
        commitChange();
    });
    connect(m_zoomHoldSlider, &QSlider::valueChanged, this, [this, selected] {
        const double hold = sliderValue(m_zoomHoldSlider);
        m_zoomHoldValue->setText(QStringLiteral("%1s").arg(hold, 0, 'f', 1));
        recording::ZoomSegment *z = selected();
        if (!userEdit() || !z)
            return;
        // The start stays put and the end moves. With a start of 4000 ms, a hold of 2.5 s gives an
        // end of 6500; if the recording lasts 6 s, the end is cut to 6000.
        qint64 end = z->startMs + std::llround(hold * 1000);
        // A duration of 0 or less gives no limit to cut at, so the end is then taken as computed.
        if (m_project.duration > 0)
            end = std::min(end, static_cast<qint64>(std::llround(m_project.duration * 1000)));
        // A zoom never becomes shorter than 100 ms, even at the recording's end.
        z->endMs = std::max(end, z->startMs + 100);
        commitChange();
        // Sent after the commit, so listeners find the new end in the project. The level handler
        // doesn't send it, because a level doesn't change the span on the timeline.
        emit selectionSpanEdited();
    });
    return page;
}

QWidget *StageControlPanel::buildBlurPanel()
{
    auto *page = new anon::ContextPageWidget;
    page->setObjectName(QStringLiteral("blurPage"));
    auto *layout = pageLayout(page);
    // The range starts at 0.2, so a user can't turn a blur down to nothing with this slider.
    m_blurStrengthSlider = pageSlider(layout, QStringLiteral("Strength"), 0.2, 1.0, QStringLiteral("Blur strength"),
                                      &m_blurStrengthValue);
    layout->addWidget(hintLabel(keyChordText(QStringLiteral(
        "Drag the region in the preview to move it; drag a handle to resize. ⌥ disables snapping · arrows nudge."))));
    connect(m_blurStrengthSlider, &QSlider::valueChanged, this, [this] {
        const double v = sliderValue(m_blurStrengthSlider);
        // The stored strength is a fraction and the readout a rounded percentage: 0.35 is shown as
        // "35%".
        m_blurStrengthValue->setText(QStringLiteral("%1%").arg(std::round(v * 100)));
        // The page writes only when a blur, kind 2, is selected and the index still fits the list.
        // The readout above has been updated either way.
        if (!userEdit() || m_selectionKind != 2 || m_selectionIndex < 0 || m_selectionIndex >= m_project.blurs.size())
            return;
        m_project.blurs[m_selectionIndex].strength = v;
        commitChange();
    });
    return page;
}

// ---------------------------------------------------------------- text

void StageControlPanel::addSegmentedRow(QBoxLayout *layout, int labelWidth, const QString &label,
                                        const QStringList &labels, const QStringList &accessibleNames, int initial,
                                        QList<QPushButton *> &buttons, std::function<void(int)> onClick)
{
    // A label of fixed width followed by buttons that share the remaining space equally. Rows
    // given the same labelWidth line up under one another.
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    QLabel *name = rowLabel(label);
    name->setFixedWidth(labelWidth);
    row->addWidget(name);
    auto *inner = new QHBoxLayout;
    inner->setSpacing(6);
    for (int i = 0; i < labels.size(); ++i) {
        QPushButton *button = segButton(labels.at(i), 26);
        // value(i) returns an empty string when accessibleNames is shorter than labels, where
        // at(i) would read outside the list.
        button->setAccessibleName(accessibleNames.value(i));
        button->setChecked(i == initial);
        // Each button keeps its own copy of onClick and its index. Since clicked isn't emitted by
        // setChecked, marking the initial choice above doesn't call onClick.
        connect(button, &QPushButton::clicked, this, [onClick, i] { onClick(i); });
        inner->addWidget(button, 1);
        // Appended in label order, so a button's index in the list equals the number that onClick
        // receives.
        buttons.append(button);
    }
    row->addLayout(inner, 1);
    layout->addLayout(row);
}

QWidget *StageControlPanel::makeTextCard()
{
    auto *card = new anon::InspectorCard(QStringLiteral("text-banner"), QColor(QStringLiteral("#A99FFF")),
                                         QStringLiteral("Text"), devicePixelRatioF());
    card->setProperty("card", QStringLiteral("text"));
    m_captionsSwitch =
        addHeadSwitch(card, QStringLiteral("Captions"), [this](bool on) { m_project.captionsEnabled = on; });
    m_captionsSwitch->setToolTip(QStringLiteral("Show or hide all text banners"));
    // After the change is committed, so listeners see the project with it.
    connect(m_captionsSwitch, &QCheckBox::toggled, this, [this](bool on) {
        // Qt calls slots in the order in which they were connected, and addHeadSwitch made its
        // connection earlier. Moving this connect above it would reverse the order.
        if (userEdit())
            emit captionsEnabledChanged(on);
    });

    // Measures both labels at 12 px and takes the wider one plus 8 px, so the two rows below share
    // one label column.
    QFont labelFont = font();
    labelFont.setPixelSize(12);
    const QFontMetrics metrics(labelFont);
    const int labelWidth = std::max(metrics.horizontalAdvance(QStringLiteral("Default font")),
                                    metrics.horizontalAdvance(QStringLiteral("Position")))
        + 8;
    QStringList fontLabels, fontNames;
    for (const Choice &c : kFonts) {
        fontLabels << QString::fromLatin1(c.label);
        fontNames << QStringLiteral("Default caption font: %1").arg(QLatin1String(c.label));
    }
    // The choice goes into a member of the panel and not into the project, so there is nothing to
    // commit and existing banners keep their font.
    addSegmentedRow(card->bodyLayout, labelWidth, QStringLiteral("Default font"), fontLabels, fontNames, 0,
                    m_defaultFontButtons,
                    [this](int i) { m_defaultCaptionFont = QString::fromLatin1(kFonts[std::clamp(i, 0, 3)].value); });
    // Shows buttons 1 to 3 in the font they stand for. Button 0 has no family in kFonts and keeps
    // its own.
    if (m_defaultFontButtons.size() == 4) {
        for (int i = 1; i < 4; ++i) {
            QFont f = m_defaultFontButtons.at(i)->font();
            f.setFamily(QString::fromLatin1(kFonts[i].family));
            m_defaultFontButtons.at(i)->setFont(f);
        }
    }
    addSegmentedRow(card->bodyLayout, labelWidth, QStringLiteral("Position"),
                    {QStringLiteral("Top"), QStringLiteral("Centre"), QStringLiteral("Bottom")},
                    {QStringLiteral("Default banner position: Top"), QStringLiteral("Default banner position: Centre"),
                     QStringLiteral("Default banner position: Bottom")},
                    2, m_defaultPositionButtons, [this](int i) {
                        // The order must match the three labels above: button 2, "Bottom", is the
                        // initial choice and stores "bottom".
                        static const char *const positions[3] = {"top", "center", "bottom"};
                        m_defaultCaptionPosition = QString::fromLatin1(positions[std::clamp(i, 0, 2)]);
                    });

    auto *add = new QPushButton(QStringLiteral("＋ Add text at playhead"));
    add->setObjectName(QStringLiteral("textAddBtn"));
    add->setCursor(Qt::PointingHandCursor);
    add->setFocusPolicy(Qt::StrongFocus);
    add->setAccessibleName(QStringLiteral("Add text at playhead"));
    add->setToolTip(QStringLiteral("Add a banner at the playhead"));
    // Both rules use the same selector, so the appended one wins where they set the same property.
    // It relies on the object name set above.
    add->setStyleSheet(dialogButtonStyle(QStringLiteral("QPushButton#textAddBtn"), 0)
                       + QStringLiteral(" QPushButton#textAddBtn { min-height: 28px; font-size: 12px; }"));
    // The panel doesn't create the banner itself; it has no playhead position here and leaves the
    // work to the receiver.
    connect(add, &QPushButton::clicked, this, [this] { emit addTextRequested(); });
    card->bodyLayout->addWidget(add);

    auto *buildRow = new QHBoxLayout;
    QPushButton *build = outlineButton(QStringLiteral("◇ Build captions from snapshots"), 24);
    build->setAccessibleName(QStringLiteral("Build captions from snapshots"));
    build->setToolTip(QStringLiteral("One banner per snapshot title"));
    connect(build, &QPushButton::clicked, this, [this] { emit buildCaptionsRequested(); });
    buildRow->addWidget(build);
    buildRow->addStretch(1);
    card->bodyLayout->addLayout(buildRow);
    card->bodyLayout->addWidget(
        hintLabel(QStringLiteral("Defaults apply to new banners only — select a banner to restyle it.")));
    return card;
}

// Returns null when no banner is selected or the index no longer fits the list. The pointer goes
// into m_project.captions and is valid only until that list changes, so callers fetch it afresh
// for each action.
recording::CaptionItem *StageControlPanel::selectedBanner()
{
    if (m_selectedBannerIndex < 0 || m_selectedBannerIndex >= m_project.captions.size())
        return nullptr;
    return &m_project.captions[m_selectedBannerIndex];
}

// Builds the page for one banner: text, font, size and colour. Its handlers find the banner
// through selectedBanner at the moment of the edit, so the page is built once and serves whichever
// banner is selected.
QWidget *StageControlPanel::buildBannerPanel()
{
    auto *page = new anon::ContextPageWidget;
    page->setObjectName(QStringLiteral("bannerPage"));
    auto *layout = pageLayout(page);

    auto *edit = new QLineEdit;
    edit->setPlaceholderText(QStringLiteral("Banner text…"));
    edit->setAccessibleName(QStringLiteral("Banner text"));
    edit->setFixedHeight(28);
    edit->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3;   border-radius: "
                                       "6px; font-size: 12px; padding: 0 8px; }QLineEdit:focus { border-color: %4; }")
                            .arg(QStringLiteral("#1D1F27"), QStringLiteral("#F4F5F8"), QStringLiteral("#2A2C34"),
                                 QStringLiteral("#7C6CF5")));
    m_bannerTextEdit = edit;
    // The timer must already exist when the page is built, as it is used without a test. Each
    // keystroke restarts it, so the text is written 250 ms after the last one and a quick run of
    // typing makes one commit, not one per letter.
    m_bannerTextTimer->setSingleShot(true);
    m_bannerTextTimer->setInterval(250);
    // textEdited is emitted for typing but not for setText, so filling the field from a banner or
    // restoring its text doesn't start the timer.
    connect(edit, &QLineEdit::textEdited, this, [this] {
        if (userEdit())
            m_bannerTextTimer->start();
    });
    connect(m_bannerTextTimer, &QTimer::timeout, this, [this] { applyBannerText(false); });
    // Return or loss of focus ends the edit: the text is then trimmed, and a blank field gets its
    // old wording back. The timer's call above does neither, as the user may still be typing.
    connect(edit, &QLineEdit::editingFinished, this, [this] { applyBannerText(true); });
    layout->addWidget(edit);

    auto *fonts = new QHBoxLayout;
    fonts->setSpacing(6);
    for (const Choice &c : kFonts) {
        QPushButton *button = segButton(QString::fromLatin1(c.label), 28);
        if (c.family) {
            QFont f = button->font();
            f.setFamily(QString::fromLatin1(c.family));
            button->setFont(f);
        }
        button->setAccessibleName(QStringLiteral("Caption font: %1").arg(QLatin1String(c.label)));
        const QString value = QString::fromLatin1(c.value);
        // The value is copied into the handler, and the banner is looked up on each click.
        connect(button, &QPushButton::clicked, this, [this, value] {
            recording::CaptionItem *banner = selectedBanner();
            if (!banner || !userEdit())
                return;
            banner->font = value;
            commitChange();
        });
        fonts->addWidget(button, 1);
        m_bannerFontButtons.append(button);
    }
    layout->addLayout(fonts);

    m_bannerSizeSlider = pageSlider(layout, QStringLiteral("Size"), 60, 180, QStringLiteral("Caption size"),
                                    &m_bannerSizeValue);
    connect(m_bannerSizeSlider, &QSlider::valueChanged, this, [this] {
        const double v = sliderValue(m_bannerSizeSlider);
        // The readout shows the slider's own value, so for a banner whose scale lies outside
        // 60..180 % it shows the nearest end of that range.
        m_bannerSizeValue->setText(QStringLiteral("%1%").arg(std::round(v)));
        recording::CaptionItem *banner = selectedBanner();
        // Showing a banner clamps the slider; its own scale stays as stored.
        if (!banner || !userEdit())
            return;
        // Percent on the slider, a factor in the project: 120 is stored as 1.2.
        banner->scale = v / 100;
        commitChange();
    });

    auto *colours = new anon::FlowLayout(6, 6);
    colours->setContentsMargins(0, 0, 0, 0);
    for (const Swatch &s : kCaptionSwatches) {
        auto *swatch = new anon::SwatchButton(QSize(22, 22));
        swatch->setCheckable(true);
        const QString colour = QString::fromLatin1(s.color);
        swatch->setColors(QColor(colour));
        swatch->setToolTip(QString::fromLatin1(s.name));
        swatch->setAccessibleName(QStringLiteral("Caption colour: %1").arg(QLatin1String(s.name)));
        connect(swatch, &QPushButton::clicked, this, [this, colour] {
            recording::CaptionItem *banner = selectedBanner();
            // Without a selected banner the click writes nothing, but the swatches are still
            // synced below.
            if (banner && userEdit()) {
                banner->color = colour;
                commitChange();
            }
            // Runs in either case, because the click itself has already flipped the swatch's check
            // mark. A click on the swatch in use, for example, has just unchecked it, and this
            // checks it again.
            syncCaptionSwatches();
            updateContrastWarning();
        });
        colours->addWidget(swatch);
        m_bannerSwatches.append(swatch);
    }
    // Stands for a colour outside the presets. It isn't in m_bannerSwatches, whose indexes must
    // match kCaptionSwatches.
    m_bannerCustomSwatch = new anon::SwatchButton(QSize(22, 22));
    m_bannerCustomSwatch->setCheckable(true);
    m_bannerCustomSwatch->setSwatchText(QStringLiteral("…"));
    m_bannerCustomSwatch->setToolTip(QStringLiteral("Custom colour…"));
    m_bannerCustomSwatch->setAccessibleName(QStringLiteral("Custom caption colour"));
    connect(m_bannerCustomSwatch, &QPushButton::clicked, this, [this] {
        recording::CaptionItem *banner = selectedBanner();
        if (banner && userEdit()) {
            // A banner without a colour of its own counts as white, here as in syncCaptionSwatches
            // and updateContrastWarning; keep the three alike.
            const QColor initial(banner->color.isEmpty() ? QStringLiteral("#FFFFFF") : banner->color);
            // With no chooser set, the result is an invalid colour, which is then treated like a
            // cancelled dialog.
            const QColor chosen = m_chooseColor ? m_chooseColor(initial, this, tr("Caption colour")) : QColor();
            // The dialog may have let a new project in: look the banner up again.
            banner = selectedBanner();
            // Both must hold: the user picked a colour, and a banner is still selected after the
            // dialog.
            if (chosen.isValid() && banner) {
                // Stores "#rrggbb" without alpha. The name is in lower case while the presets are
                // in upper case, so comparisons have to ignore case.
                banner->color = chosen.name(QColor::HexRgb);
                syncCaptionSwatches();
                updateContrastWarning();
                commitChange();
                return;
            }
        }
        // Reached when no colour was taken. The click has flipped this swatch's check mark, so the
        // marks are set back to match the stored colour.
        syncCaptionSwatches();
    });
    colours->addWidget(m_bannerCustomSwatch);
    auto *colourHost = new QWidget;
    colourHost->setLayout(colours);
    layout->addWidget(colourHost);

    m_bannerContrastWarning = new QLabel(QStringLiteral("⚠ Low contrast on the caption pill"));
    m_bannerContrastWarning->setObjectName(QStringLiteral("bannerContrastWarning"));
    m_bannerContrastWarning->setToolTip(QStringLiteral("Low contrast on the caption pill"));
    m_bannerContrastWarning->setStyleSheet(
        QStringLiteral("QLabel { background: transparent; border: none; color: %1; font-size: 11px; }")
            .arg(QStringLiteral("#F5A623")));
    // Starts hidden; updateContrastWarning shows it once a colour with too little contrast is
    // selected.
    m_bannerContrastWarning->hide();
    layout->addWidget(m_bannerContrastWarning);
    layout->addWidget(hintLabel(
        keyChordText(QStringLiteral("Drag the banner in the preview to move it. ⌥ disables snapping · arrows nudge."))));
    return page;
}

// Writes the field's text to the selected banner. With final false it runs during a pause in
// typing and leaves the field as it is; with final true the edit is over, so the field may be
// trimmed or restored.
void StageControlPanel::applyBannerText(bool final)
{
    // Stopped before anything else, so a write at the end of an edit isn't followed by a second
    // one from a timer still running.
    m_bannerTextTimer->stop();
    auto *edit = qobject_cast<QLineEdit *>(m_bannerTextEdit);
    recording::CaptionItem *banner = selectedBanner();
    // While a sync is filling the controls, the field and the banner may not belong together yet,
    // so nothing is written.
    if (m_syncing || !edit || !banner)
        return;
    const QString typed = edit->text();
    // A blank field is never stored. During typing it is simply left alone, so the user can clear
    // it and start anew; at the end the stored text comes back with a short explanation.
    if (typed.trimmed().isEmpty()) {
        if (final && !banner->text.isEmpty()) {
            edit->setText(banner->text);
            QToolTip::showText(edit->mapToGlobal(QPoint(0, edit->height())),
                               QStringLiteral("A banner needs some text — restored the previous wording."), edit);
            edit->setToolTip(QStringLiteral("A banner needs some text — restored the previous wording."));
        }
        return;
    }
    // "Hello " keeps its trailing space while the user types, or the space before the next word
    // would get lost. When the edit ends it is stored as "Hello".
    const QString text = final ? typed.trimmed() : typed;
    // Rewrites the field only if trimming changed something, since setText also moves the cursor.
    if (final && typed != text)
        edit->setText(text);
    // editingFinished also comes when the user just leaves the field, so without this test a mere
    // visit would commit a change.
    if (text == banner->text)
        return;
    banner->text = text;
    commitChange();
    // Follows the commit, so listeners read the new text from the project.
    emit textContentEdited();
}

// Writes out edits still held in the controls: the banner text, the guide write-up and the guide's
// introduction. Call it before the project is read or replaced, because a pending timer would
// otherwise write too late. Calling it again with nothing pending does nothing.
void StageControlPanel::flushPendingEdits()
{
    // final is false, so the field isn't trimmed or restored under a user who is still typing in
    // it.
    if (m_bannerTextTimer->isActive())
        applyBannerText(false);
    if (m_guideWriteUpTimer && m_guideWriteUpTimer->isActive())
        saveGuideWriteUp();
    // The cast gives null for a missing widget as well as for one of another type, so this also
    // works when no introduction field has been built.
    if (auto *intro = qobject_cast<QPlainTextEdit *>(m_guideIntroEdit)) {
        const QString text = intro->toPlainText().trimmed();
        // The introduction has no timer; a pending edit is recognised by comparing the trimmed
        // text with the last one reported. A read-only field is skipped, as its text doesn't come
        // from the user.
        if (!intro->isReadOnly() && text != m_guideIntroText) {
            // Remembered before the signal goes out, so a listener that leads back here finds no
            // difference and the text isn't reported twice.
            m_guideIntroText = text;
            emit guideIntroEdited(text);
        }
    }
}

// Sets the check marks of the presets and of the custom swatch from the selected banner's colour.
// Exactly one preset or else the custom swatch ends up checked, as the preset colours differ from
// one another.
void StageControlPanel::syncCaptionSwatches()
{
    const recording::CaptionItem *banner = selectedBanner();
    // No banner, or a banner without a colour, counts as white, which checks the "White" preset.
    const QString c = banner && !banner->color.isEmpty() ? banner->color : QStringLiteral("#FFFFFF");
    bool matched = false;
    for (int i = 0; i < m_bannerSwatches.size(); ++i) {
        // The index is used on the table without a test, so m_bannerSwatches must not hold more
        // buttons than kCaptionSwatches has entries. Case is ignored because a colour from the
        // dialog is stored in lower case: "#ffd24d" still matches "Sun".
        const bool on = c.compare(QLatin1String(kCaptionSwatches[i].color), Qt::CaseInsensitive) == 0;
        matched = matched || on;
        anon::setCheckedQuietly(m_bannerSwatches.at(i), on);
    }
    if (!m_bannerCustomSwatch)
        return;
    // With a preset in use the custom swatch goes back to its neutral look with the dots;
    // otherwise it shows the banner's own colour without text.
    if (matched) {
        m_bannerCustomSwatch->setColors(QColor());
        m_bannerCustomSwatch->setSwatchText(QStringLiteral("…"));
    } else {
        m_bannerCustomSwatch->setColors(QColor(c));
        m_bannerCustomSwatch->setSwatchText(QString());
    }
    anon::setCheckedQuietly(m_bannerCustomSwatch, !matched);
    m_bannerCustomSwatch->update();
}

void StageControlPanel::updateContrastWarning()
{
    if (!m_bannerContrastWarning)
        return;
    const recording::CaptionItem *banner = selectedBanner();
    QColor c(banner && !banner->color.isEmpty() ? banner->color : QStringLiteral("#FFFFFF"));
    // A stored text that isn't a colour gives an invalid QColor; white stands in for it, so the
    // comparison below has something to work with.
    if (!c.isValid())
        c = Qt::white;
    // The pill is dark, so it is dark caption colours that bring the warning up. 4.5 is the
    // minimum contrast ratio WCAG AA asks of normal-sized text.
    m_bannerContrastWarning->setVisible(contrastRatio(c, QColor(QLatin1String(kCaptionPill))) < 4.5);
}

// Refreshes the parts of the banner page that depend on the colour. Both calls handle a missing
// banner by falling back to white.
void StageControlPanel::syncBannerExtras()
{
    syncCaptionSwatches();
    updateContrastWarning();
}

// ---------------------------------------------------------------- audio

QPushButton *StageControlPanel::makeMuteButton(const QString &accessibleName, std::function<void(bool)> apply)
{
    auto *button = new QPushButton(QStringLiteral("MUTE"));
    button->setCheckable(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(28);
    button->setAccessibleName(accessibleName);
    // With focus the border grows from 1 to 2 px and the padding shrinks by 1 px on each side, so
    // the text doesn't move. The first arg call fills %1 to %5 in one go, and the second fills %6
    // with the font size.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2;   border-radius: 6px; "
                       "font-size: %6px; font-weight: 700; padding: 3px 8px; }QPushButton:checked { background: %3; "
                       "color: %4; }QPushButton:focus { border: 2px solid %5; padding: 2px 7px; }")
            .arg(QStringLiteral("#9A9EA8"), QStringLiteral("#2A2C34"), QStringLiteral("rgba(124,108,245,0.18)"),
                 QStringLiteral("#F4F5F8"), QStringLiteral("#7C6CF5"))
            .arg(11));
    // toggled also fires when a sync sets the button, so the userEdit test keeps that from being
    // committed. The button is returned without a parent; addLevelRow puts it into its row.
    connect(button, &QPushButton::toggled, this, [this, apply = std::move(apply)](bool on) {
        if (!userEdit())
            return;
        apply(on);
        commitChange();
    });
    return button;
}

// Builds one channel's row and hands the slider's 0..100 to `apply`, which turns it into a gain.
// The slider, its readout and the gain must agree: 50 on the slider is a gain of 1.0 and reads 100
// %.
QSlider *StageControlPanel::addLevelRow(QBoxLayout *layout, const QString &channel, QPushButton *mute,
                                        std::function<void(double)> apply)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    QLabel *name = rowLabel(channel);
    name->setFixedWidth(56);
    row->addWidget(name);
    auto *slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, 1000);
    slider->setProperty("lo", 0.0);
    slider->setProperty("hi", 100.0);
    slider->setCursor(Qt::PointingHandCursor);
    slider->setAccessibleName(QStringLiteral("%1 level").arg(channel));
    QLabel *readout = valueReadout();
    // Ties the label to its slider, so showSliderReadout needs no more than the slider. It is
    // stored as a QObject pointer and has to be read back as one.
    slider->setProperty("readout", QVariant::fromValue<QObject *>(readout));
    // The slider ends at 100 but stands for gains up to 2.0, so the readout doubles the value and
    // runs to 200 %.
    slider->setProperty("readoutScale", 2.0);
    slider->setProperty("readoutSuffix", QStringLiteral("%"));
    row->addWidget(slider, 1);
    row->addWidget(readout);
    row->addWidget(mute);
    layout->addLayout(row);
    connect(slider, &QSlider::valueChanged, this, [this, slider, apply = std::move(apply)] {
        // Comes before the userEdit test, so the text also follows when a project is being shown.
        showSliderReadout(slider);
        // A gain above 2.0 shows the slider at its end but stays as stored
        // until the user moves it.
        if (!userEdit())
            return;
        apply(sliderValue(slider));
        commitChange();
    });
    return slider;
}

// Gives both channels the same visible label; the accessible name tells them apart for a screen
// reader.
StageSwitch *StageControlPanel::addNoiseReductionRow(QBoxLayout *layout, const QString &accessibleName,
                                                     std::function<void(bool)> apply)
{
    return addSwitchRow(layout, QStringLiteral("Noise reduction"), accessibleName, std::move(apply));
}

QWidget *StageControlPanel::makeAudioCard()
{
    auto *card = new anon::InspectorCard(QStringLiteral("volume"), QColor(QStringLiteral("#F4F5F8")),
                                         QStringLiteral("Audio"), devicePixelRatioF());
    card->setProperty("card", QStringLiteral("audio"));
    QBoxLayout *body = card->bodyLayout;
    // The mute button is made first because addLevelRow places it at the end of the channel's row.
    m_systemMuteButton = makeMuteButton(QStringLiteral("Mute system audio"),
                                        [this](bool on) { m_project.audio.system.muted = on; });
    // Dividing by 50 turns 0..100 into a gain of 0..2: 50 gives 1.0 and 100 gives 2.0. The factor
    // belongs with the readout scale of 2 in addLevelRow.
    m_systemLevelSlider = addLevelRow(body, QStringLiteral("System"), m_systemMuteButton,
                                      [this](double v) { m_project.audio.system.gain = v / 50; });
    m_systemDenoiseSwitch = addNoiseReductionRow(body, QStringLiteral("System audio noise reduction"),
                                                 [this](bool on) { m_project.audio.system.denoise = on; });
    m_micMuteButton = makeMuteButton(QStringLiteral("Mute microphone"),
                                     [this](bool on) { m_project.audio.mic.muted = on; });
    m_micLevelSlider = addLevelRow(body, QStringLiteral("Mic"), m_micMuteButton,
                                   [this](double v) { m_project.audio.mic.gain = v / 50; });
    m_micDenoiseSwitch = addNoiseReductionRow(body, QStringLiteral("Microphone noise reduction"),
                                              [this](bool on) { m_project.audio.mic.denoise = on; });
    body->addWidget(hintLabel(QStringLiteral("Noise reduction applies on export.")));
    return card;
}

// Builds a small table of three rows, Trim, Output and Edits, whose texts come from
// setClipSummary. The page edits nothing itself; the Change button just asks for the export sheet.
QWidget *StageControlPanel::buildOutputPanel()
{
    auto *page = new anon::ContextPageWidget;
    page->setObjectName(QStringLiteral("outputPage"));
    auto *outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(8);
    auto *grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(3);
    // The value column takes the spare width, so long values wrap there while the keys keep their
    // natural width.
    grid->setColumnStretch(1, 1);
    // The three lambdas are used just while the page is being built. They capture by reference, so
    // they must not be stored in a connection.
    auto labelStyle = [](const char *colour) {
        return QStringLiteral("QLabel { background: transparent; border: none; color: %1; font-size: 11px; }")
            .arg(QLatin1String(colour));
    };
    auto key = [&](const QString &text) {
        auto *label = new QLabel(text);
        label->setStyleSheet(labelStyle("#9A9EA8"));
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return label;
    };
    auto value = [&](const QString &accessibleName) {
        auto *label = new QLabel;
        // The values are handed in from outside, so they are shown literally and never read as
        // markup.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setStyleSheet(labelStyle("#F4F5F8"));
        label->setAccessibleName(accessibleName);
        return label;
    };
    m_trimValue = value(QStringLiteral("Trim"));
    m_outputValue = value(QStringLiteral("Output shape and quality"));
    m_editsValue = value(QStringLiteral("Timeline edits"));
    m_outputChangeButton = outlineButton(QStringLiteral("Change"), 18);
    m_outputChangeButton->setAccessibleName(QStringLiteral("Change the output shape or quality"));
    m_outputChangeButton->setToolTip(QStringLiteral("Choose the export shape and quality"));
    connect(m_outputChangeButton, &QPushButton::clicked, this, [this] { emit exportSheetRequested(); });
    auto *outputRow = new QHBoxLayout;
    outputRow->setContentsMargins(0, 0, 0, 0);
    outputRow->setSpacing(4);
    outputRow->addWidget(m_outputValue, 1);
    outputRow->addWidget(m_outputChangeButton, 0, Qt::AlignTop);
    grid->addWidget(key(QStringLiteral("Trim")), 0, 0);
    grid->addWidget(m_trimValue, 0, 1);
    grid->addWidget(key(QStringLiteral("Output")), 1, 0);
    grid->addLayout(outputRow, 1, 1);
    grid->addWidget(key(QStringLiteral("Edits")), 2, 0);
    grid->addWidget(m_editsValue, 2, 1);
    outer->addLayout(grid);
    // Must come after the three labels have been created. It fills them with their fallback texts,
    // so the page isn't blank before the first real summary arrives.
    setClipSummary(QString(), QString(), QString());
    return page;
}

// An empty argument selects the fallback for its row. The labels are tested one by one, so the
// call is harmless before the page exists, though its texts are then not kept.
void StageControlPanel::setClipSummary(const QString &trim, const QString &output, const QString &edits)
{
    if (m_trimValue)
        m_trimValue->setText(trim.isEmpty() ? QStringLiteral("Whole clip") : trim);
    if (m_outputValue)
        m_outputValue->setText(output.isEmpty() ? QStringLiteral("Original") : output);
    if (m_editsValue)
        m_editsValue->setText(edits.isEmpty() ? QStringLiteral("No edits yet") : edits);
}

// ---------------------------------------------------------------- AI launcher

QWidget *StageControlPanel::makeAiLauncher()
{
    // Two rows in one frame: the head row that opens the Director, and a status row below that
    // stays hidden until there is something to report. setCommandStatus and setCommandUndoable
    // fill the second one, and updateAiStatusRow decides whether it shows.
    m_aiLauncher = new QFrame;
    m_aiLauncher->setObjectName(QStringLiteral("aiLauncher"));
    auto *layout = new QVBoxLayout(m_aiLauncher);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_aiHeadRow = new QWidget;
    m_aiHeadRow->setObjectName(QStringLiteral("aiHeadRow"));
    m_aiHeadRow->setCursor(Qt::PointingHandCursor);
    m_aiHeadRow->setFocusPolicy(Qt::StrongFocus);
    // Asks Qt to paint the background and border that the style sheet gives this widget.
    m_aiHeadRow->setAttribute(Qt::WA_StyledBackground);
    // The 2 px border is there all the time, just transparent, so gaining focus colours it without
    // shifting the content.
    m_aiHeadRow->setStyleSheet(QStringLiteral("QWidget#aiHeadRow { background: transparent; border: 2px solid "
                                              "transparent; border-radius: 10px; }QWidget#aiHeadRow:hover { "
                                              "background: %1; }QWidget#aiHeadRow:focus { border: 2px solid %2; }")
                                   .arg(QStringLiteral("#232732"), QStringLiteral("#7C6CF5")));
    m_aiHeadRow->setAccessibleName(QStringLiteral("Ask AI to edit — opens the Director"));
    m_aiHeadRow->setAccessibleDescription(keyChordText(tr("Space or Return opens the Director (⌘K)")));
    // A plain QWidget has no clicked signal, so the panel watches the row's mouse and key events
    // through its event filter.
    m_aiHeadRow->installEventFilter(this);
    auto *head = new QHBoxLayout(m_aiHeadRow);
    head->setContentsMargins(10, 5, 10, 5);
    head->setSpacing(9);
    auto labelStyle = [](int px) {
        return QStringLiteral("QLabel { background: transparent; border: none; color: %1; font-size: %2px; }")
            .arg(QStringLiteral("#9A9EA8"))
            .arg(px);
    };
    auto *spark = new QLabel(QStringLiteral("✦"));
    spark->setStyleSheet(labelStyle(12));
    m_aiPromptLabel = new QLabel(QStringLiteral("Ask AI to edit…"));
    m_aiPromptLabel->setStyleSheet(labelStyle(11));
    m_aiShortcutChip = new QLabel(keyChordText(QStringLiteral("⌘K")));
    m_aiShortcutChip->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: 1px solid %1; "
                                                   "border-radius: 4px; color: %2; padding: 1px 5px; font-family: "
                                                   "'SF Mono','Menlo',monospace; font-size: %3px; }")
                                        .arg(QStringLiteral("#2A2C34"), QStringLiteral("#9A9EA8"))
                                        .arg(11));
    // Clicks pass through the labels to the head row, so the whole row responds as one target and
    // its event filter sees them.
    for (QLabel *label : {spark, m_aiPromptLabel, m_aiShortcutChip})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    head->addWidget(spark);
    head->addWidget(m_aiPromptLabel, 1);
    head->addWidget(m_aiShortcutChip);
    layout->addWidget(m_aiHeadRow);

    m_aiStatusRow = new QWidget;
    auto *status = new QHBoxLayout(m_aiStatusRow);
    status->setContentsMargins(10, 0, 10, 6);
    status->setSpacing(8);
    m_aiStatusLabel = new QLabel;
    m_aiStatusLabel->setObjectName(QStringLiteral("aiStatusLabel"));
    // Service errors arrive here: never rich text.
    m_aiStatusLabel->setTextFormat(Qt::PlainText);
    m_aiStatusLabel->setWordWrap(true);
    // The label, the undo button and the report link are hidden one by one, not just through their
    // row, because updateAiStatusRow looks at the label's and the button's own hidden state.
    m_aiStatusLabel->hide();
    m_aiUndoButton = new QPushButton(QStringLiteral("Undo"));
    m_aiUndoButton->setFlat(true);
    m_aiUndoButton->setCursor(Qt::PointingHandCursor);
    m_aiUndoButton->setAccessibleName(QStringLiteral("Undo the last AI edit"));
    m_aiUndoButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: 1px solid %1; "
                                                 "border-radius: 9px; padding: 1px 10px; color: %2; font-size: 11px; "
                                                 "font-weight: 600; }QPushButton:hover { color: %3; border-color: "
                                                 "%3; }")
                                      .arg(QStringLiteral("#2A2C34"), QStringLiteral("#A99FFF"),
                                           QStringLiteral("#F4F5F8")));
    m_aiUndoButton->hide();
    connect(m_aiUndoButton, &QPushButton::clicked, this, [this] { emit commandUndoRequested(); });
    m_aiReportLink = makeReportLink();
    m_aiReportLink->setFixedHeight(20);
    m_aiReportLink->hide();
    connect(m_aiReportLink, &QPushButton::clicked, this,
            [this] { emit aiReportRequested(QStringLiteral("AI Director edit")); });
    status->addWidget(m_aiStatusLabel, 1);
    status->addWidget(m_aiUndoButton, 0, Qt::AlignTop);
    status->addWidget(m_aiReportLink, 0, Qt::AlignTop);
    // Matches its children, which are hidden at this point.
    m_aiStatusRow->hide();
    layout->addWidget(m_aiStatusRow);
    return m_aiLauncher;
}

// Shows one status in both places, the Director drawer and the launcher, each only if it exists. A
// warning is amber, other messages grey.
void StageControlPanel::setCommandStatus(const QString &text, bool warning)
{
    if (m_directorDrawer)
        m_directorDrawer->setStatus(text, warning);
    if (m_aiStatusLabel) {
        // An empty text hides the label but leaves its old wording in place, so read the hidden
        // state and not the text to learn whether there is a status.
        if (text.isEmpty()) {
            m_aiStatusLabel->hide();
        } else {
            m_aiStatusLabel->setStyleSheet(
                QStringLiteral("QLabel { background: transparent; border: none; color: %1; font-size: 11px; }")
                    .arg(warning ? QStringLiteral("#F5A623") : QStringLiteral("#9A9EA8")));
            m_aiStatusLabel->setText(text);
            m_aiStatusLabel->show();
        }
    }
    // Last, because the row's visibility is derived from the state of the label set above.
    updateAiStatusRow();
}

// Shows or hides the actions that follow an AI edit, in the drawer and in the launcher. The report
// link goes along with the undo button.
void StageControlPanel::setCommandUndoable(bool undoable)
{
    if (m_directorDrawer)
        m_directorDrawer->setOutcomeActionsVisible(undoable);
    if (m_aiUndoButton) {
        m_aiUndoButton->setVisible(undoable);
        if (m_aiReportLink)
            m_aiReportLink->setVisible(undoable);
        // Called after the button has changed, since the row depends on it. The report link isn't
        // part of that decision, as it never shows without the button.
        updateAiStatusRow();
    }
}

void StageControlPanel::updateAiStatusRow()
{
    if (!m_aiStatusRow)
        return;
    // isHidden tells whether the child itself was hidden, whatever its parents do. isVisible would
    // be false for any child of a hidden row, so the row, once hidden, could never come back.
    m_aiStatusRow->setVisible((m_aiStatusLabel && !m_aiStatusLabel->isHidden())
                              || (m_aiUndoButton && !m_aiUndoButton->isHidden()));
}

// Passed straight on; without a drawer the numbers are dropped and not kept for one made later.
void StageControlPanel::showTokens(int left, int total)
{
    if (m_directorDrawer)
        m_directorDrawer->setTokens(left, total);
}

// Does nothing when there is no drawer.
void StageControlPanel::clearDirectorInput()
{
    if (m_directorDrawer)
        m_directorDrawer->clearInput();
}

// ---------------------------------------------------------------- after a sync

// Every card now writes its own controls in setSmartProject: no card is left
// for a later pass. The hook stays for a card that is made on demand.
void StageControlPanel::syncPendingCards() {}

} // namespace velmarinth::stage
