// The inspector's frame: construction, the change cycle, writing a project
// into the controls, the object pills' state, the sticky pill row and the
// panel's event filter.

#include "stage/StageControlPanel.h"

#include "stage/DirectorDrawer.h"
#include "stage/InspectorBlocks.h"
#include "stage/InspectorWidgets_p.h"
#include "stage/StageSwitch.h"

#include "recording/edit/SmartComposite.h"

#include <QColorDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velmarinth::stage {

// Finds the inspector object that belongs to a selected edit object. There is no default case, so
// a compiler can warn when a new kind is added and not handled; None and unlisted values reach the
// final return.
InspectorObjectKind inspectorObjectFor(EditObjectKind kind)
{
    switch (kind) {
    case EditObjectKind::Zoom:
        return InspectorObjectKind::Zooms;
    case EditObjectKind::Blur:
        return InspectorObjectKind::Blurs;
    case EditObjectKind::CameraMoment:
        return InspectorObjectKind::Camera;
    case EditObjectKind::TextBanner:
        return InspectorObjectKind::Text;
    case EditObjectKind::IphoneMoment:
        return InspectorObjectKind::Iphone;
    case EditObjectKind::Annotation:
        return InspectorObjectKind::Annotate;
    case EditObjectKind::None:
        break;
    }
    return InspectorObjectKind::None;
}

// Not a full inverse of inspectorObjectFor. Zooms, Blurs and Text map back to the kind they came
// from, while Camera, Iphone and Annotate give None: a CameraMoment becomes Camera, and Camera
// becomes None here.
EditObjectKind laneSelectionKind(InspectorObjectKind object)
{
    switch (object) {
    case InspectorObjectKind::Zooms:
        return EditObjectKind::Zoom;
    case InspectorObjectKind::Blurs:
        return EditObjectKind::Blur;
    case InspectorObjectKind::Text:
        return EditObjectKind::TextBanner;
    default:
        return EditObjectKind::None;
    }
}

namespace {

QString cardRule()
{
    // The first arg call fills %1 to %3 together, which leaves %4 for the radius.
    return QStringLiteral("%1 {  background-color: %2;  border: 1px solid %3;  border-radius: %4px;}")
        .arg(QStringLiteral("QFrame#inspectorCard"), QStringLiteral("#1D1F27"), QStringLiteral("#2B2D34"))
        .arg(12);
}

using anon::setCheckedQuietly;

// Used to write project state into a button. setObjectEnabled deliberately bypasses it and uses
// the button's own setChecked or click, so that the change is made through the control.
void setChecked(QAbstractButton *button, bool on)
{
    setCheckedQuietly(button, on);
}

} // namespace

StageControlPanel::StageControlPanel(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("stageControlPanel"));
    // A plain QWidget subclass does not paint a style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    // The first rule makes all descendants transparent; the rules by object name are more specific
    // and therefore still win for the panel, the cards and the launcher.
    setStyleSheet(QStringLiteral("QWidget { background: transparent; }"
                                 "#stageControlPanel { background: #14161C; }"
                                 "QSlider::groove:horizontal { height: 4px; background: #2B2D34; border-radius: 2px; }"
                                 "QSlider::handle:horizontal { width: 14px; height: 14px; margin: -6px 0; "
                                 "background: #7C6CF5; border-radius: 7px; }"
                                 "QSlider::sub-page:horizontal { background: #7C6CF5; border-radius: 2px; }"
                                 "QScrollArea#inspectorStack { background: transparent; border: none; }"
                                 "QScrollBar:vertical { background: transparent; width: 8px; margin: 0px; }"
                                 "QScrollBar::handle:vertical { background: #2A2D38; border-radius: 4px; "
                                 "min-height: 24px; }"
                                 "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
                                 "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: "
                                 "transparent; }")
                  + cardRule()
                  + QStringLiteral("#inspectorCtxCard { background: #1D1F27; border: 1px solid #2A2C34; "
                                   "border-radius: 12px; }"
                                   "#aiLauncher { background: transparent; border: 1px solid transparent; "
                                   "border-radius: 12px; }"));

    // Both dialogs are held as function members, so they can be replaced without touching their
    // callers. A cancelled file dialog returns an empty string and a cancelled colour dialog an
    // invalid colour, and callers have to check for that.
    m_chooseImage = [](QWidget *parent, const QString &caption, const QString &filter) {
        return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
    };
    m_chooseColor = [](const QColor &initial, QWidget *parent, const QString &title) {
        return QColorDialog::getColor(initial, parent, title);
    };

    m_bannerTextTimer = new QTimer(this);
    // Single shot: it fires once per start, and starting it again while it runs begins the wait
    // anew.
    m_bannerTextTimer->setSingleShot(true);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    // The stack takes all spare height, which keeps the launcher added further down at the bottom
    // edge. It has to be built before the scroll bar is connected, because that step reads
    // m_stack.
    root->addWidget(makeInspectorStack(), 1);

    // A child of the panel that is in no layout: it floats over the top of the scroll area, and
    // updateStickyRow sets its geometry. Its opaque background hides the content scrolling
    // underneath.
    m_stickyRowHost = new QWidget(this);
    m_stickyRowHost->setObjectName(QStringLiteral("stickyRowHost"));
    m_stickyRowHost->setAttribute(Qt::WA_StyledBackground);
    m_stickyRowHost->setStyleSheet(QStringLiteral("#stickyRowHost { background: %1; }").arg(QStringLiteral("#14161C")));
    m_stickyRowLayout = new QVBoxLayout(m_stickyRowHost);
    m_stickyRowLayout->setContentsMargins(12, 10, 12, 6);
    m_stickyRowLayout->setSpacing(0);
    m_stickyRowHost->hide();

    if (auto *area = qobject_cast<QScrollArea *>(m_stack); area && area->verticalScrollBar())
        connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { updateStickyRow(); });

    m_aiLauncherHolder = new QWidget;
    auto *holderLayout = new QVBoxLayout(m_aiLauncherHolder);
    holderLayout->setContentsMargins(12, 0, 12, 12);
    holderLayout->setSpacing(0);
    if (QWidget *launcher = makeAiLauncher())
        holderLayout->addWidget(launcher);
    root->addWidget(m_aiLauncherHolder, 0);

    // The drawer is in no layout either, because it covers the whole panel; setDirectorOpen and
    // resizeEvent size it. A request to close is handled here, while commands, undo and reports
    // are passed on as the panel's own signals.
    m_directorDrawer = new DirectorDrawer(this);
    m_directorDrawer->hide();
    connect(m_directorDrawer, &DirectorDrawer::closeRequested, this, [this] { setDirectorOpen(false); });
    connect(m_directorDrawer, &DirectorDrawer::commandSubmitted, this,
            [this](const QString &text) { emit commandSubmitted(text); });
    connect(m_directorDrawer, &DirectorDrawer::undoRequested, this, [this] { emit commandUndoRequested(); });
    connect(m_directorDrawer, &DirectorDrawer::reportRequested, this,
            [this] { emit aiReportRequested(QStringLiteral("AI Director edit")); });

    // Comes last, when the widgets these calls write to have been built.
    refreshInspector();
    refreshContextHeader();
}

StageControlPanel::~StageControlPanel() = default;

// The common end of a user edit. While a project is being written into the controls it returns at
// once, so loading does not count as editing. The rows are refreshed before changed is emitted, so
// a directly connected listener finds the panel already up to date.
void StageControlPanel::commitChange()
{
    if (m_syncing)
        return;
    refreshInspector();
    emit changed();
}

void StageControlPanel::refreshInspector()
{
    syncObjectRows();
}

void StageControlPanel::showSliderReadout(QSlider *slider)
{
    if (!slider)
        return;
    // The label is attached to the slider as a dynamic property holding a QObject pointer. A
    // slider without one yields null and is left without a readout.
    auto *readout = qobject_cast<QLabel *>(slider->property("readout").value<QObject *>());
    if (!readout)
        return;
    // "readoutScale", "readoutDecimals" and "readoutSuffix" shape the text;
    // a plain slider shows its whole value.
    const QVariant scaleProperty = slider->property("readoutScale");
    // With a scale of 0.01, two decimals and a value of 50 the label reads 0.50 plus the suffix.
    // With none of the properties set, the scale is 1, the decimals are 0 and the suffix is empty,
    // so 49.6 reads 50.
    const double v = sliderValue(slider) * (scaleProperty.isValid() ? scaleProperty.toDouble() : 1.0);
    const int decimals = slider->property("readoutDecimals").toInt();
    readout->setText((decimals > 0 ? QString::number(v, 'f', decimals) : QString::number(qRound(v)))
                     + slider->property("readoutSuffix").toString());
}

// Takes a copy of the project and shows it in every control, converting the stored values to
// slider positions. These formulas must stay the inverse of what the slider handlers do, or a
// slider would jump when the project is shown again.
void StageControlPanel::setSmartProject(const recording::SmartProject &project)
{
    // Writing the controls runs their handlers; under the guard they update
    // their readouts only, so showing a project leaves it as it came.
    const bool wasSyncing = m_syncing;
    m_syncing = true;
    m_project = project;
    const recording::SmartProject &p = m_project;

    // Skips sliders that were not built. The readout is written explicitly, so it is right even if
    // the value did not change and no handler ran.
    auto slider = [this](QSlider *s, double value) {
        if (!s)
            return;
        setSliderValue(s, value);
        showSliderReadout(s);
    };

    setChecked(m_autoZoomSwitch, p.zoom.autoZoom);
    if (m_zoomIntensitySlider) {
        slider(m_zoomIntensitySlider, p.zoom.level);
        if (m_zoomIntensityValue)
            m_zoomIntensityValue->setText(QStringLiteral("%1×").arg(p.zoom.level, 0, 'f', 1));
    }
    // The project stores fractions and the sliders work in larger steps: a padding of 0.1 becomes
    // 60, a rounding of 0.05 becomes 24 and a shadow opacity of 0.35 becomes 35.
    slider(m_paddingSlider, p.background.padding * 600);
    slider(m_cornerRadiusSlider, p.background.round * 480);
    slider(m_shadowSlider, p.background.shadowOpacity * 100);
    syncBackgroundControls();

    setChecked(m_cursorSwitch, p.cursor.enabled);
    // Maps sizes 0.8 to 2.5 onto slider positions 20 to 100; 1.65 is halfway and gives 60.
    slider(m_cursorSizeSlider, (p.cursor.size - 0.8) / 1.7 * 80 + 20);
    // Runs backwards, because a stiffer cursor is a less smoothed one: 600 gives 0, 360 gives 50
    // and 120 gives 100. Values outside 120 to 600 are held at the ends.
    slider(m_cursorSmoothingSlider, std::clamp((600 - p.cursor.stiffness) / 480, 0.0, 1.0) * 100);
    // Any effect other than "none" shows as on, an empty id included.
    setChecked(m_highlightClicksSwitch, p.cursor.clickFx != QLatin1String("none"));
    setChecked(m_autoHideSwitch, p.cursor.hideWhenIdle);
    // Listed in the order of the tiles. An id that is not in the list leaves all three tiles
    // unchecked.
    static const char *const styleIds[] = {"arrow", "glow", "ring"};
    for (int i = 0; i < m_cursorStyleTiles.size() && i < 3; ++i)
        setChecked(m_cursorStyleTiles.at(i),
                   p.cursor.styleId == QLatin1String(styleIds[i]));
    syncCursorColorControls();

    setChecked(m_cameraSwitch, p.camera.enabled);
    slider(m_cameraSizeSlider, p.camera.size * 100);
    setChecked(m_cameraMirrorSwitch, p.camera.mirror);
    setChecked(m_cameraBorderSwitch, p.camera.border);
    // Rounding is a stored floating-point value, so it is matched with a tolerance: 0.175 selects
    // the second shape, while 0.3 selects none.
    static const double shapes[] = {0.5, 0.18, 0.0};
    for (int i = 0; i < m_cameraShapeButtons.size() && i < 3; ++i)
        setChecked(m_cameraShapeButtons.at(i), std::abs(p.camera.round - shapes[i]) < 0.01);
    // Gives the layout code for each cell in button order, so layout 8 checks the cell at index 4.
    // When cx and cy are both zero or more, the camera is placed freely and no cell is checked.
    static const int cellCodes[] = {3, 4, 2, 5, 8, 6, 1, 7, 0};
    for (int i = 0; i < m_cameraGridCells.size() && i < 9; ++i)
        setChecked(m_cameraGridCells.at(i),
                   (p.camera.cx < 0 || p.camera.cy < 0) && int(p.camera.layout) == cellCodes[i]);
    // Two separate conditions apply: the options follow the camera's switch, while the card as a
    // whole follows whether the recording has a camera track.
    if (m_cameraOptions)
        m_cameraOptions->setEnabled(p.camera.enabled);
    if (m_cameraCard) {
        m_cameraCard->setEnabled(!p.camera.track.isEmpty());
        m_cameraCard->setToolTip(p.camera.track.isEmpty() ? QStringLiteral("No camera in this recording.") : QString());
    }
    if (m_iphoneCard) {
        m_iphoneCard->setVisible(true);
        m_iphoneCard->setEnabled(!p.iphone.path.isEmpty());
        m_iphoneCard->setToolTip(p.iphone.path.isEmpty() ? QStringLiteral("No iPhone in this recording.") : QString());
    }
    setChecked(m_iphoneSwitch, p.iphone.enabled);
    if (m_iphoneSizeSlider) {
        // A size of zero or less means none was chosen. The width of the first track entry then
        // stands in, or 0.24 when the track is empty.
        double s = p.iphone.size;
        if (s <= 0)
            s = p.iphone.track.isEmpty() ? 0.24 : p.iphone.track.first().w;
        // The clamp keeps the slider within 20 to 100: 0.05 gives 20, 0.9 gives 100 and the
        // fallback of 0.24 gives about 38.
        s = std::clamp(s, 0.05, 0.9);
        slider(m_iphoneSizeSlider, (s - 0.05) / 0.85 * 80 + 20);
    }
    setChecked(m_iphoneFrameSwitch, p.iphone.frame);
    // Layout names in the order of the grid buttons. A name not listed here leaves every cell
    // unchecked.
    static const char *const iphoneCells[] = {"tl", "tc", "tr", "ml", "cc", "mr", "bl", "bc", "br"};
    for (int i = 0; i < m_iphoneGridCells.size() && i < 9; ++i)
        setChecked(m_iphoneGridCells.at(i), p.iphone.layout == QLatin1String(iphoneCells[i]));
    if (m_iphoneOptions)
        m_iphoneOptions->setEnabled(p.iphone.enabled);
    setChecked(m_systemMuteButton, p.audio.system.muted);
    // A gain of 1.0 sits at 50, the middle of a range of 0 to 100, and 2.0 sits at 100.
    slider(m_systemLevelSlider, p.audio.system.gain * 50);
    setChecked(m_systemDenoiseSwitch, p.audio.system.denoise);
    setChecked(m_micMuteButton, p.audio.mic.muted);
    slider(m_micLevelSlider, p.audio.mic.gain * 50);
    setChecked(m_micDenoiseSwitch, p.audio.mic.denoise);
    setChecked(m_captionsSwitch, p.captionsEnabled);
    syncPendingCards();

    refreshInspector();
    // Restores the earlier value instead of clearing it, so a call made while the guard was
    // already up does not drop it for the outer one. The selection is applied again after that,
    // because it now refers to objects of the new project.
    m_syncing = wasSyncing;
    setSelection(m_selectionKind, m_selectionIndex);
}

// The sticky row is a second copy of the open object's pill, so it is forced to look open,
// whatever its kind.
void StageControlPanel::syncObjectRows()
{
    for (ObjectPill &pill : m_objectPills)
        syncObjectRow(pill, false);
    syncObjectRow(m_stickyPill, true);
}

void StageControlPanel::syncObjectRow(ObjectPill &pill, bool forced)
{
    if (!pill.frame)
        return;
    // Either a track or at least one segment counts as having a camera.
    const bool hasCamera = !m_project.camera.track.isEmpty() || !m_project.camera.segments.isEmpty();
    const bool hasIphone = !m_project.iphone.path.isEmpty();
    bool state = false;
    bool available = true;
    // The kind numbers are shared with objectRowSummary, setObjectEnabled and m_openObject and
    // must stay the same in all of them. Kinds without a case count as available and off.
    switch (pill.kind) {
    case 2:
        state = m_project.background.enabled;
        break;
    case 3:
        state = m_project.camera.enabled;
        available = hasCamera;
        break;
    case 4:
        state = m_project.iphone.enabled;
        available = hasIphone;
        break;
    case 5:
        state = m_project.zoom.autoZoom;
        break;
    case 7:
        state = m_project.captionsEnabled;
        break;
    default:
        break;
    }
    if (pill.toggle) {
        // A missing camera or iPhone shows as off even if the project has it enabled. This changes
        // the display alone; m_project keeps its value.
        setChecked(pill.toggle, available && state);
        pill.toggle->setEnabled(available);
    }
    if (pill.summary) {
        // The tooltip carries the full text as well. Assigning the field does not repaint the
        // widget, hence the update call.
        pill.summary->fullText = objectRowSummary(pill.kind);
        pill.summary->setToolTip(pill.summary->fullText);
        pill.summary->update();
    }
    const bool on = forced || pill.kind == m_openObject;
    const bool dim = !available;
    // Polishing again is costly, and this runs after every edit, so it is limited to a real change
    // of state.
    if (on != pill.on || dim != pill.dim) {
        pill.on = on;
        pill.dim = dim;
        pill.frame->setProperty("on", on);
        pill.frame->setProperty("dim", dim);
        // Style sheet selectors on dynamic properties are not evaluated again when a property
        // changes. Removing and reapplying the style makes the new "on" and "dim" values visible.
        pill.frame->style()->unpolish(pill.frame);
        pill.frame->style()->polish(pill.frame);
        if (pill.button) {
            // The button's own text colour follows the frame's "dim" rule.
            pill.button->style()->unpolish(pill.button);
            pill.button->style()->polish(pill.button);
        }
        pill.frame->update();
        if (pill.chevron)
            pill.chevron->setText(on ? QStringLiteral("▾") : QStringLiteral("▸"));
    }
}

// Gives the short text beside a pill's name. An empty result means there is nothing worth adding,
// for example when the background is off or the camera runs in one piece.
QString StageControlPanel::objectRowSummary(int kind) const
{
    const recording::SmartProject &p = m_project;
    switch (kind) {
    case 2: {
        if (!p.background.enabled)
            return {};
        QString style = p.background.style;
        // With no style stored, the image path decides between Image and Solid. Otherwise the
        // style id is shown with a capital, so "gradient" reads Gradient.
        if (style.isEmpty())
            return p.background.image.isEmpty() ? QStringLiteral("Solid") : QStringLiteral("Image");
        return style.left(1).toUpper() + style.mid(1);
    }
    case 3: {
        // Counts the normalized segments, not the stored ones. None means no camera in the take,
        // one is the ordinary case and stays silent, and three read "3 stretches".
        const auto stretches = recording::normalizedCameraSegments(p.camera);
        if (stretches.isEmpty())
            return QStringLiteral("none in this take");
        if (stretches.size() == 1)
            return {};
        return QStringLiteral("%1 stretches").arg(stretches.size());
    }
    case 4:
        return p.iphone.path.isEmpty() ? QStringLiteral("none in this take") : QString();
    case 5:
        return p.zoom.segments.isEmpty() ? QStringLiteral("none") : QString::number(p.zoom.segments.size());
    case 6:
        return p.blurs.isEmpty() ? QStringLiteral("none") : QString::number(p.blurs.size());
    case 7:
        return countPhrase(int(p.captions.size()), "banner", "banners");
    case 9:
        return p.annotations.isEmpty() ? QStringLiteral("none") : QString::number(p.annotations.size());
    default:
        return {};
    }
}

// Switches an object on or off from its pill by operating the matching control in the inspector,
// so both ways of changing it take the same path. Kinds without a switch are ignored.
void StageControlPanel::setObjectEnabled(int kind, bool on)
{
    // Returns null unless exactly five tiles exist, so the fixed indices used below are in range
    // and tile(0) doubles as a test that the tiles were built.
    auto tile = [this](int i) -> QAbstractButton * {
        return m_backgroundStyleTiles.size() == 5 ? m_backgroundStyleTiles.at(i)
                                                   : nullptr;
    };
    switch (kind) {
    case 2: {
        recording::BackgroundSettings &bg = m_project.background;
        if (on) {
            // Already on: clicking a tile here would apply a style again for nothing.
            if (bg.enabled)
                break;
            const QString s = bg.style.isEmpty() ? (bg.image.isEmpty() ? QStringLiteral("solid") : QStringLiteral("image"))
                                                 : bg.style;
            // An image background that has its file is enabled directly below, without a tile.
            // Everything else clicks a tile: gradient 2, animated 3, the rest 1. So a style of
            // "image" with an empty path falls back to tile 1, the one for solid.
            if (!(s == QLatin1String("image") && !bg.image.isEmpty()) && tile(0)) {
                tile(s == QLatin1String("gradient") ? 2 : s == QLatin1String("animated") ? 3 : 1)->click();
                break;
            }
            bg.enabled = true;
        } else {
            // Tile 0 stands for no background. The field is written directly just when the tiles
            // do not exist.
            if (tile(0)) {
                tile(0)->click();
                break;
            }
            bg.enabled = false;
        }
        // Reached when the project was changed directly, without a click, so the controls and the
        // change signal have to be handled here.
        syncBackgroundControls();
        commitChange();
        break;
    }
    case 3:
        // isEnabled is also false when a parent widget is disabled, so a switch inside a disabled
        // card is not flipped.
        if (m_cameraSwitch && m_cameraSwitch->isEnabled())
            m_cameraSwitch->setChecked(on);
        break;
    case 4:
        if (m_iphoneSwitch && m_iphoneSwitch->isEnabled())
            m_iphoneSwitch->setChecked(on);
        break;
    case 5:
        if (m_autoZoomSwitch)
            m_autoZoomSwitch->setChecked(on);
        break;
    case 7:
        if (m_captionsSwitch)
            m_captionsSwitch->setChecked(on);
        break;
    default:
        break;
    }
    // Runs even when nothing was changed, so a pill's toggle that the user has already flipped
    // goes back to what the project says.
    syncObjectRows();
}

// Decides whether the open object's pill has scrolled out at the top while its body is still in
// view, and if so shows the sticky copy. Runs on each scroll step and on each resize.
void StageControlPanel::updateStickyRow()
{
    auto *area = qobject_cast<QScrollArea *>(m_stack);
    if (!m_stickyRowHost || !area || !m_stackHost)
        return;
    if (m_guideMode) {
        m_stickyRowHost->hide();
        return;
    }
    bool show = false;
    const int index = objectPillIndex(m_openObject);
    if (m_openObject != 0 && m_stickyPill.frame && m_objectBody && index >= 0 && m_objectPills.at(index).frame) {
        // All three values are measured in the content's coordinates, where the scroll value is
        // the line at the top of the view. With the pill at 200 and a body at 250 that is 400
        // high, the row shows for scroll values 191 to 609. The last 40 pixels are left out so
        // that it goes before the body has gone.
        const int v = area->verticalScrollBar()->value();
        const int pillY = m_objectPills.at(index).frame->mapTo(m_stackHost, QPoint(0, 0)).y();
        const int bodyY = m_objectBody->mapTo(m_stackHost, QPoint(0, 0)).y();
        show = pillY - 10 < v && v < bodyY + m_objectBody->height() - 40;
    }
    if (!show) {
        m_stickyRowHost->hide();
        return;
    }
    const QPoint at = area->mapTo(this, QPoint(0, 0));
    // The viewport's width leaves out the scroll bar, which therefore stays uncovered and usable.
    m_stickyRowHost->setGeometry(at.x(), at.y(), area->viewport()->width(), 56);
    m_stickyRowHost->show();
    m_stickyRowHost->raise();
    // Raising the sticky row would put it above an open drawer, so the drawer is raised again
    // after it.
    if (m_directorOpen && m_directorDrawer)
        m_directorDrawer->raise();
}

void StageControlPanel::setDirectorOpen(bool open)
{
    if (!m_directorDrawer)
        return;
    if (open == m_directorOpen) {
        // Asked again while open: only the prompt box takes the focus back.
        if (open)
            m_directorDrawer->focusInput();
        return;
    }
    // Stored before anything is shown or emitted, so code that runs as a result already sees the
    // new state.
    m_directorOpen = open;
    if (open) {
        m_directorDrawer->setGeometry(rect());
        m_directorDrawer->raise();
        m_directorDrawer->show();
        // Setting the variable to anything, even an empty value, turns the slide off. The drawer
        // is then already in place from setGeometry above.
        if (!qEnvironmentVariableIsSet("VELMARINTH_REDUCED_MOTION") && width() > 0) {
            // The drawer is the animation's parent, which is how the closing branch finds it. It
            // deletes itself once it stops, whether it finished or was cut short.
            auto *slide = new QPropertyAnimation(m_directorDrawer, "pos", m_directorDrawer);
            slide->setDuration(160);
            slide->setEasingCurve(QEasingCurve::OutCubic);
            slide->setStartValue(QPoint(width(), 0));
            slide->setEndValue(QPoint(0, 0));
            slide->start(QAbstractAnimation::DeleteWhenStopped);
        }
        m_directorDrawer->focusInput();
    } else {
        // A close during the slide hides the drawer at once.
        for (auto *slide : m_directorDrawer->findChildren<QPropertyAnimation *>(QString(), Qt::FindDirectChildrenOnly))
            slide->stop();
        m_directorDrawer->hide();
        // Hands the focus back to the launcher row, so that a keyboard user carries on from where
        // the drawer is opened.
        if (m_aiHeadRow)
            m_aiHeadRow->setFocus(Qt::OtherFocusReason);
    }
    // Emitted for real changes alone; the early return above keeps repeated calls silent.
    emit directorOpenChanged(open);
}

bool StageControlPanel::eventFilter(QObject *watched, QEvent *event)
{
    // The write-up also saves when its box loses the focus, not only 600 ms after typing.
    if (m_guideWriteUpEdit && watched == m_guideWriteUpEdit && event->type() == QEvent::FocusOut
        && m_guideWriteUpTimer && m_guideWriteUpTimer->isActive())
        saveGuideWriteUp();
    // Saves the introduction when its box loses the focus. The text is compared after trimming, so
    // adding spaces at the ends emits nothing. The event is not consumed, and the box still
    // handles its own loss of focus.
    if (m_guideIntroEdit && watched == m_guideIntroEdit && event->type() == QEvent::FocusOut) {
        if (auto *edit = qobject_cast<QPlainTextEdit *>(m_guideIntroEdit)) {
            const QString text = edit->toPlainText().trimmed();
            if (text != m_guideIntroText) {
                m_guideIntroText = text;
                emit guideIntroEdited(text);
            }
        }
    }
    // A quick second press arrives as a double click: it is a press all the same.
    const bool press = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
    if (press && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        const QString name = watched->objectName();
        // The rows are recognised by object name, so renaming them disables the click. A press
        // anywhere on such a row is passed to the button inside it and then consumed, even if no
        // button is found.
        if (name == QLatin1String("objectPill") || name == QLatin1String("guideRow")) {
            if (auto *button = watched->findChild<QPushButton *>(QStringLiteral("objectPillBtn")))
                button->click();
            return true;
        }
    }
    // Just the first press counts here, so a double click toggles once. Space, Return and Enter do
    // the same for keyboard users. The panel emits a request and leaves it to the owner to call
    // setDirectorOpen.
    if (m_aiHeadRow && watched == m_aiHeadRow) {
        bool toggle = event->type() == QEvent::MouseButtonPress
                      && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton;
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            toggle = key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
        }
        if (toggle) {
            emit directorToggleRequested();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void StageControlPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // No layout resizes the drawer, so it has to follow the panel here. A closed drawer can wait,
    // since opening it sets the geometry.
    if (m_directorDrawer && m_directorOpen)
        m_directorDrawer->setGeometry(rect());
    updateStickyRow();
}

} // namespace velmarinth::stage
