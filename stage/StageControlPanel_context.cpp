// What the viewer tells the inspector: the timeline selection, the open
// object, the playhead, the camera at the playhead, the snapshot and the
// labels; the context card with its pages and the moment tiles.

#include "stage/StageControlPanel.h"

#include "stage/InspectorBlocks.h"
#include "stage/InspectorWidgets_p.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velmarinth::stage {

namespace {

// The pointers refer to string literals. rebuildMomentList converts title and description from
// UTF-8 and the other fields from Latin-1, so text outside Latin-1 belongs in those two alone.
struct MomentPreset {
    const char *icon;
    const char *accent;
    const char *title;
    const char *description;
    const char *kind;
    const char *dot; // empty: no lane dot
};

// Ties a preset to the object number that is compared with m_openObject. Several rows may share
// one number.
struct ObjectPresets {
    int object;
    MomentPreset preset;
};

// Row order within an object is tile order on screen. Object 1 has three rows, so zoom and blur
// fill the first grid row and text starts the second. An object with no row here, such as 9, gets
// an empty grid.
const ObjectPresets kMomentPresets[] = {
    {1, {"zoom-in", "#7C6CF5", "Zoom in here", "On this spot for 3 s", "zoom", "#7C6CF5"}},
    {1, {"blur", "#9A9EA8", "Blur an area", "Then drag the box to place it", "blur", "#9A9EA8"}},
    {1, {"text-banner", "#C9C2FF", "Add text", "A banner for 3 s", "text", "#C9C2FF"}},
    {3, {"fullscreen", "#4AA3FF", "Feature", "Big and centred for 3 s", "focus", ""}},
    {3, {"eye-off", "#4AA3FF", "Hide", "Camera off for 4 s", "hidden", ""}},
    {4, {"fullscreen", "#3BC8E0", "Feature", "Big and centred for 3 s", "focus", ""}},
    {4, {"eye-off", "#3BC8E0", "Hide", "Off screen for 4 s", "hidden", ""}},
    {5, {"zoom-in", "#7C6CF5", "Zoom in here", "On this spot for 3 s", "zoom", ""}},
    {6, {"blur", "#9A9EA8", "Blur an area", "Then drag the box to place it", "blur", ""}},
    {7, {"text-banner", "#C9C2FF", "Add text", "A banner for 3 s", "text", ""}},
};

// Sets a guard flag for a scope and puts the old value back.
class GuardScope {
public:
    // The old value is copied before the body sets the flag, so scopes nest: an inner guard puts
    // back true, and the outer one puts back false. The flag is held by reference and must outlive
    // the guard.
    explicit GuardScope(bool &flag)
        : m_flag(flag)
        , m_old(flag)
    {
        m_flag = true;
    }
    ~GuardScope() { m_flag = m_old; }

private:
    bool &m_flag;
    bool m_old;
};

// Fills whichever of the three editor classes the widget turns out to be. A null pointer or
// another class fails all the casts and nothing happens. Setting text can emit change signals, so
// callers run this with m_syncing set.
void setEditorText(QWidget *editor, const QString &text)
{
    if (auto *line = qobject_cast<QLineEdit *>(editor))
        line->setText(text);
    else if (auto *plain = qobject_cast<QPlainTextEdit *>(editor))
        plain->setPlainText(text);
    else if (auto *rich = qobject_cast<QTextEdit *>(editor))
        rich->setPlainText(text);
}

} // namespace

// Builds the header row above the page stack and returns the card with no parent, so the caller
// has to place it. The card starts hidden, and refreshContextHeader later decides when it shows.
QFrame *StageControlPanel::makeContextCard()
{
    m_contextCard = new QFrame;
    m_contextCard->setObjectName(QStringLiteral("inspectorCtxCard"));
    m_contextCard->setMinimumHeight(96);
    auto *layout = new QVBoxLayout(m_contextCard);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);

    m_contextHeader = new QWidget;
    m_contextHeader->setObjectName(QStringLiteral("contextHeader"));
    auto *head = new QHBoxLayout(m_contextHeader);
    head->setContentsMargins(0, 0, 0, 0);
    head->setSpacing(8);
    m_contextKicker = new QLabel(QStringLiteral("CLIP"));
    m_contextKicker->setObjectName(QStringLiteral("contextKicker"));
    m_contextKicker->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: #C9C2FF; "
                                                  "font-size: 11px; font-weight: 800; letter-spacing: 1.2px; }"));
    head->addWidget(m_contextKicker);
    // The wording lives in fullText, a plain member, so a change to it needs an explicit update()
    // as in refreshContextHeader.
    m_contextTitle = new anon::ElideLabel;
    m_contextTitle->setObjectName(QStringLiteral("contextTitle"));
    m_contextTitle->fullText = QStringLiteral("Whole clip");
    m_contextTitle->setToolTip(Qt::convertFromPlainText(m_contextTitle->fullText));
    m_contextTitle->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: #F4F5F8; "
                                                 "font-size: 12px; font-weight: 600; }"));
    // Expanding width together with the stretch of 1 gives the title the spare room and keeps the
    // buttons at the right edge.
    m_contextTitle->setSizePolicy(QSizePolicy::Expanding, m_contextTitle->sizePolicy().verticalPolicy());
    head->addWidget(m_contextTitle, 1);

    m_resetStyleButton = new QPushButton(QStringLiteral("Reset style"));
    m_resetStyleButton->setObjectName(QStringLiteral("resetStyleButton"));
    m_resetStyleButton->setFlat(true);
    m_resetStyleButton->setCursor(Qt::PointingHandCursor);
    m_resetStyleButton->setAccessibleName(QStringLiteral("Reset the selected banner's text style"));
    m_resetStyleButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: "
                                                     "#A99FFF; font-size: 11px; font-weight: 600; }"
                                                     "QPushButton:hover { color: #F4F5F8; }"));
    // Stays hidden until refreshContextHeader sees a selected banner (kind 4).
    m_resetStyleButton->hide();
    connect(m_resetStyleButton, &QPushButton::clicked, this, [this] { resetBannerStyle(); });
    head->addWidget(m_resetStyleButton);

    m_removeButton = new QPushButton(QStringLiteral("Remove"));
    m_removeButton->setObjectName(QStringLiteral("removeButton"));
    m_removeButton->setCursor(Qt::PointingHandCursor);
    m_removeButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: #9A9EA8; border: 1px "
                                                 "solid #2A2C34; border-radius: 10px; padding: 3px 10px; font-size: "
                                                 "11px; font-weight: 600; }"
                                                 "QPushButton:hover { color: #F5A623; border-color: #F5A623; }"));
    // Unlike the reset button, this changes nothing in m_project here. The signal carries no
    // arguments, so its receiver has to know the current selection.
    connect(m_removeButton, &QPushButton::clicked, this, [this] { emit removeSelectionRequested(); });
    head->addWidget(m_removeButton);
    layout->addWidget(m_contextHeader);

    // The page order is a contract with the literal indexes used below: 0 output, 1 banner, 2
    // zoom, 3 blur, 4 moment, 5 snapshot. Inserting a page means changing setSelection,
    // showSnapshot and clearSnapshotContext too.
    m_contextPages = new QStackedWidget;
    m_contextPages->setObjectName(QStringLiteral("contextPages"));
    // A page whose card is not built yet keeps its index with an empty page.
    for (QWidget *page : {buildOutputPanel(), buildBannerPanel(), buildZoomPanel(), buildBlurPanel(),
                          makeMomentPanel(), buildSnapshotPanel()})
        m_contextPages->addWidget(page ? page : new QWidget);
    layout->addWidget(m_contextPages);

    // Needs the pages in place, because it fixes the stack's height to that of page 0.
    showContextPage(0);
    m_contextCard->hide();
    return m_contextCard;
}

// Checks the index against the project, stores the selection, fills the matching page, shows it,
// then updates the open object and the header. Kind 0 means nothing is selected. An index the
// project does not have ends the same way: kind 2 with index 3 and three blurs becomes kind 0,
// index -1.
void StageControlPanel::setSelection(int kind, int index)
{
    // Stops a timeout started for the previous selection from firing after the selected banner has
    // changed.
    m_bannerTextTimer->stop();
    if (kind != 0) {
        // Cleared before the index is checked, so a request with a bad index lands on page 0. A
        // plain call with kind 0 leaves the flag alone and can return to the snapshot page.
        m_snapshotShown = false;
        // An unknown kind keeps -1, which no index can satisfy, so it falls back to no selection.
        int count = -1;
        switch (kind) {
        case 1:
            count = int(m_project.zoom.segments.size());
            break;
        case 2:
            count = int(m_project.blurs.size());
            break;
        case 3:
            count = int(m_project.camera.spans.size());
            break;
        case 4:
            // With captions switched off a banner cannot be selected, even though the list may
            // still hold some.
            count = m_project.captionsEnabled ? int(m_project.captions.size()) : 0;
            break;
        case 5:
            count = int(m_project.iphone.spans.size());
            break;
        case 6:
            count = int(m_project.annotations.size());
            break;
        default:
            break;
        }
        if (!(index >= 0 && index < count)) {
            kind = 0;
            index = -1;
        }
    }
    // Stored before any page is filled, because the sync methods read these members instead of
    // taking arguments.
    m_selectionKind = kind;
    m_selectionIndex = kind == 0 ? -1 : index;
    // A separate banner index, -1 for the other kinds, lets syncBannerPage and resetBannerStyle
    // test one value without looking at the kind.
    m_selectedBannerIndex = kind == 4 ? index : -1;
    // Before the card is built the selection is still recorded, but the open object and the header
    // stay as they were.
    if (!m_contextPages)
        return;

    int page = 0;
    QString removeLabel;
    {
        // Covers just the filling of widgets, so a handler that tests m_syncing can tell these
        // value changes from the user's own. It ends before the page is shown.
        GuardScope guard(m_syncing);
        switch (kind) {
        case 1:
            syncZoomPage();
            removeLabel = QStringLiteral("Remove the selected zoom");
            page = 2;
            break;
        case 2:
            if (m_blurStrengthSlider) {
                // Strength is stored as a fraction and shown as a whole percentage: 0.234 reads
                // 23%.
                const double strength = m_project.blurs.at(index).strength;
                setSliderValue(m_blurStrengthSlider, strength);
                if (m_blurStrengthValue)
                    m_blurStrengthValue->setText(QStringLiteral("%1%").arg(std::round(strength * 100)));
            }
            removeLabel = QStringLiteral("Remove the selected blur");
            page = 3;
            break;
        case 3:
            syncMomentPage();
            removeLabel = QStringLiteral("Remove the selected camera moment");
            page = 4;
            break;
        case 4:
            syncBannerPage();
            removeLabel = QStringLiteral("Remove the selected text banner");
            page = 1;
            break;
        case 5:
            syncMomentPage();
            removeLabel = QStringLiteral("Remove the selected iPhone moment");
            page = 4;
            break;
        case 6:
            syncMomentPage();
            removeLabel = QStringLiteral("Remove the selected annotation");
            page = 4;
            break;
        default:
            page = m_snapshotShown ? 5 : 0;
            break;
        }
    }
    // With no selection the label is empty and the old accessible name stays, which does no harm
    // because the header hides the button.
    if (!removeLabel.isEmpty() && m_removeButton)
        m_removeButton->setAccessibleName(removeLabel);
    // Comes after the sync because the page height is measured here, and the hint text and the
    // fade row's visibility can change it.
    showContextPage(page);

    // Translates the selection kind into the separate object numbering. Zoom, blur and banner keep
    // their index, which setSelectionContext also uses; camera, phone and annotation store -1.
    switch (kind) {
    case 1:
        m_openObject = 5;
        m_openObjectIndex = index;
        break;
    case 2:
        m_openObject = 6;
        m_openObjectIndex = index;
        break;
    case 3:
        m_openObject = 3;
        m_openObjectIndex = -1;
        break;
    case 4:
        m_openObject = 7;
        m_openObjectIndex = index;
        break;
    case 5:
        m_openObject = 4;
        m_openObjectIndex = -1;
        break;
    case 6:
        m_openObject = 9;
        m_openObjectIndex = -1;
        break;
    default:
        // Clearing the selection closes an object that stood for a single selected item. Others,
        // such as the camera (3), stay open.
        if (m_openObject == 5 || m_openObject == 6 || m_openObject == 7) {
            m_openObject = 0;
            m_openObjectIndex = -1;
        }
        break;
    }
    // Runs after m_openObject is settled, since both the kicker colour and the card's visibility
    // are read from it.
    refreshContextHeader();
    rebuildObjectView();
}

// Opens an object in the inspector. For a zoom, blur or banner with a real index that is not yet
// selected, it hands over to setSelection, which sets the open object and rebuilds the view
// itself, hence the early return. If the selection already matches, it just records the object and
// rebuilds.
void StageControlPanel::setSelectionContext(int object, int index)
{
    if ((object == 5 || object == 6 || object == 7) && index >= 0) {
        const int kind = int(laneSelectionKind(InspectorObjectKind(object)));
        if (kind != m_selectionKind || index != m_selectionIndex) {
            setSelection(kind, index);
            return;
        }
    }
    m_openObject = object;
    m_openObjectIndex = index;
    // The camera facts at the playhead matter while the camera is open. Leaving it resets them to
    // "on" and -1, so old values do not reappear when it is opened again.
    if (object != 3) {
        m_cameraOffAtPlayhead = false;
        m_nextCameraStretchSec = -1.0;
    }
    rebuildObjectView();
}

// Returns early when nothing has changed, with a small tolerance for rounding in the seconds,
// which spares a rebuild for repeated reports. New values are stored whichever object is open, but
// the view is rebuilt for the camera alone.
void StageControlPanel::setAnchor(bool cameraOff, double nextStretchSec)
{
    if (cameraOff == m_cameraOffAtPlayhead && std::abs(nextStretchSec - m_nextCameraStretchSec) < 1e-6)
        return;
    m_cameraOffAtPlayhead = cameraOff;
    m_nextCameraStretchSec = nextStretchSec;
    if (m_openObject == 3)
        rebuildObjectView();
}

// The exact time is stored on every call, while the label and the camera view follow the clock
// text. Calls that leave that text unchanged cause no rebuild.
void StageControlPanel::setTime(double seconds)
{
    m_playheadSec = seconds;
    const QString text = QStringLiteral("AT %1").arg(clockText(seconds));
    if (m_atHeadLabel && m_atHeadLabel->text() != text) {
        m_atHeadLabel->setText(text);
        if (m_openObject == 3)
            rebuildObjectView();
    }
}

void StageControlPanel::setEditingLabel(const QString &text)
{
    m_editingLabel = text;
    refreshContextHeader();
}

void StageControlPanel::setClipTitle(const QString &text)
{
    // Trimming makes a title of blanks count as empty, so the header falls back to "Whole clip".
    m_clipTitle = text.trimmed();
    refreshContextHeader();
}

// Does nothing unless a banner is selected, so call it after setSelection. Selecting all the text
// lets the first keystroke replace it.
void StageControlPanel::focusTextEditor()
{
    if (!m_bannerTextEdit || m_selectionKind != 4 || m_selectedBannerIndex < 0)
        return;
    m_bannerTextEdit->setFocus(Qt::OtherFocusReason);
    if (auto *line = qobject_cast<QLineEdit *>(m_bannerTextEdit))
        line->selectAll();
    else if (auto *plain = qobject_cast<QPlainTextEdit *>(m_bannerTextEdit))
        plain->selectAll();
    else if (auto *rich = qobject_cast<QTextEdit *>(m_bannerTextEdit))
        rich->selectAll();
}

// Puts the snapshot in place of the current selection without going through setSelection. The open
// object is left as it was. The time and title are stored before the header is refreshed, because
// the header text is built from them.
void StageControlPanel::showSnapshot(const QString &title, double seconds, bool inGuide, bool hasFocusRegion)
{
    Q_UNUSED(inGuide)
    Q_UNUSED(hasFocusRegion)
    m_bannerTextTimer->stop();
    m_snapshotSec = seconds;
    m_snapshotShown = true;
    m_snapshotTitle = title.trimmed();
    // The header treats the card as a snapshot only when nothing is selected, so the selection has
    // to be cleared along with setting the flag.
    m_selectionKind = 0;
    m_selectionIndex = -1;
    m_selectedBannerIndex = -1;
    {
        GuardScope guard(m_syncing);
        setEditorText(m_snapshotTitleEdit, m_snapshotTitle);
    }
    showContextPage(5);
    refreshContextHeader();
}

void StageControlPanel::clearSnapshotContext()
{
    if (!m_snapshotShown)
        return;
    m_snapshotShown = false;
    // Goes back to page 0 only when no item is selected, so a page in use for editing is not
    // replaced.
    if (m_selectionKind == 0) {
        showContextPage(0);
        refreshContextHeader();
    }
}

// Restores size, font and colour and keeps the banner's text. The page is refilled under the
// guard, and commitChange runs after the guard has ended, once the project holds the new values.
void StageControlPanel::resetBannerStyle()
{
    if (m_selectedBannerIndex < 0 || m_selectedBannerIndex >= m_project.captions.size())
        return;
    recording::CaptionItem &banner = m_project.captions[m_selectedBannerIndex];
    banner.scale = 1.0;
    // An empty font name matches none of the named fonts, so syncBannerPage checks the first font
    // button.
    banner.font.clear();
    banner.color.clear();
    {
        GuardScope guard(m_syncing);
        syncBannerPage();
    }
    commitChange();
}

// Derives the whole header from stored state and takes no arguments, so callers must set that
// state first. A selection takes precedence over a snapshot, and a snapshot over the clip. Widgets
// that do not exist yet are skipped.
void StageControlPanel::refreshContextHeader()
{
    const bool none = m_selectionKind == 0;
    const bool snap = none && m_snapshotShown;
    // With nothing selected and no snapshot, the card shows only while object 1 is open.
    if (m_contextCard)
        m_contextCard->setVisible(!none || snap || m_openObject == 1);
    if (m_contextKicker) {
        m_contextKicker->setText(!none ? QStringLiteral("EDITING") : snap ? QStringLiteral("SNAPSHOT")
                                                                          : QStringLiteral("CLIP"));
        m_contextKicker->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: %1; "
                                                      "font-size: 11px; font-weight: 800; letter-spacing: 1.2px; }")
                                           .arg(none ? QStringLiteral("#C9CDD8") : objectKindColor(m_openObject)));
    }
    if (m_contextTitle) {
        QString title;
        if (!none) {
            title = m_editingLabel;
        } else if (snap) {
            // Negative times count as zero and fractions are cut off: 65.9 gives 1:05. Minutes are
            // not split into hours, so 3725 gives 62:05.
            const auto whole = static_cast<qint64>(std::max(m_snapshotSec, 0.0));
            const QString mss = QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
            // Both values go into one arg() call, so a "%2" typed in the title is kept as text and
            // not taken for a placeholder.
            title = m_snapshotTitle.isEmpty() ? QStringLiteral("Snapshot · %1").arg(mss)
                                              : QStringLiteral("%1 · %2").arg(m_snapshotTitle, mss);
        } else if (m_editingLabel.isEmpty() || m_editingLabel.compare(QLatin1String("Whole clip"), Qt::CaseInsensitive) == 0) {
            // An empty label or "Whole clip" in any letter case gives way to the clip's title:
            // "Demo" reads "Demo · whole clip".
            title = m_clipTitle.isEmpty() ? QStringLiteral("Whole clip") : QStringLiteral("%1 · whole clip").arg(m_clipTitle);
        } else {
            title = m_editingLabel;
        }
        m_contextTitle->fullText = title;
        // Snapshot and clip titles are the user's or a file's text: a plain
        // tooltip, never rich text.
        m_contextTitle->setToolTip(Qt::convertFromPlainText(title));
        m_contextTitle->update();
    }
    if (m_removeButton)
        m_removeButton->setVisible(!none);
    if (m_resetStyleButton)
        m_resetStyleButton->setVisible(m_selectionKind == 4);
    if (m_aiPromptLabel)
        m_aiPromptLabel->setText(m_guideMode ? QStringLiteral("Ask AI for a recap or write-up…")
                                             : QStringLiteral("Ask AI to edit…"));
}

// Switches the page and pins the stack to that page's height, since a stacked widget otherwise
// sizes itself for its largest page. An index out of range changes nothing.
void StageControlPanel::showContextPage(int page)
{
    if (!m_contextPages || page < 0 || page >= m_contextPages->count())
        return;
    for (int i = 0; i < m_contextPages->count(); ++i) {
        QWidget *w = m_contextPages->widget(i);
        // Ignored takes the hidden pages' height out of the stack's size calculation. The shown
        // page needs Preferred again, because an earlier call may have set it to Ignored.
        w->setSizePolicy(w->sizePolicy().horizontalPolicy(), i == page ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    }
    QWidget *current = m_contextPages->widget(page);
    m_contextPages->setCurrentIndex(page);
    current->adjustSize();
    // The stack can have no width before its first layout, so the page's own preferred width
    // stands in.
    const int width = m_contextPages->width() < 1 ? current->sizeHint().width() : m_contextPages->width();
    int height = current->sizeHint().height();
    // Wrapped text grows taller as the width shrinks, so the height at the real width is used if
    // it exceeds the size hint.
    if (current->hasHeightForWidth() && width > 0)
        height = std::max(current->heightForWidth(width), current->sizeHint().height());
    height = std::max(height, 0);
    // Equal minimum and maximum fix the height. Content that changes height later needs another
    // call to this method.
    m_contextPages->setMinimumHeight(height);
    m_contextPages->setMaximumHeight(height);
    m_contextPages->adjustSize();
    if (m_contextCard)
        m_contextCard->adjustSize();
}

// Checks kind and index again before reading the segment, so a selection that does not fit leaves
// the page as it was. The caller holds the m_syncing guard.
void StageControlPanel::syncZoomPage()
{
    if (m_selectionKind != 1 || m_selectionIndex < 0 || m_selectionIndex >= m_project.zoom.segments.size())
        return;
    const recording::ZoomSegment &z = m_project.zoom.segments.at(m_selectionIndex);
    if (m_zoomLevelSlider) {
        setSliderValue(m_zoomLevelSlider, z.level);
        if (m_zoomLevelValue)
            m_zoomLevelValue->setText(QStringLiteral("%1×").arg(z.level, 0, 'f', 1));
    }
    if (m_zoomHoldSlider) {
        // Hold is the segment's length: 1500 ms to 4500 ms shows as 3.0s.
        const double hold = (z.endMs - z.startMs) / 1000.0;
        setSliderValue(m_zoomHoldSlider, hold);
        if (m_zoomHoldValue)
            m_zoomHoldValue->setText(QStringLiteral("%1s").arg(hold, 0, 'f', 1));
    }
}

// Copies the selected banner into its page. setSelection and resetBannerStyle both call it with
// m_syncing set, as it writes to the editor and the slider.
void StageControlPanel::syncBannerPage()
{
    if (m_selectedBannerIndex < 0 || m_selectedBannerIndex >= m_project.captions.size())
        return;
    const recording::CaptionItem &banner = m_project.captions.at(m_selectedBannerIndex);
    setEditorText(m_bannerTextEdit, banner.text);
    // An empty or unknown font name falls back to 0, so some button still matches.
    const int font = banner.font == QLatin1String("serif")     ? 1
                     : banner.font == QLatin1String("rounded") ? 2
                     : banner.font == QLatin1String("mono")    ? 3
                                                               : 0;
    for (int k = 0; k < m_bannerFontButtons.size() && k < 4; ++k)
        anon::setCheckedQuietly(m_bannerFontButtons.at(k), k == font);
    // The clamp affects the display alone: a scale of 2.5 shows as 180% while the project keeps
    // 2.5.
    const double v = std::max(std::min(banner.scale * 100, 180.0), 60.0);
    if (m_bannerSizeSlider) {
        setSliderValue(m_bannerSizeSlider, v);
        if (m_bannerSizeValue)
            m_bannerSizeValue->setText(QStringLiteral("%1%").arg(std::round(v)));
    }
    syncBannerExtras();
}

// One page serves camera (3), phone (5) and annotation (6) spans. Annotations are handled first
// and return early, because they have no fade row and use their own hint.
void StageControlPanel::syncMomentPage()
{
    const double duration = m_project.duration;
    // A chip with a negative "sec" means "to the end", and that match beats a match on length. In
    // a 10 s project, 7000 to 10000 ms checks the end chip and not a 3 s one, while 2000 to 5000
    // ms checks the 3 s chip. With a duration of 0 the end chip is never checked.
    auto setChips = [this, duration](qint64 startMs, qint64 endMs) {
        const double lengthSec = (endMs - startMs) / 1000.0;
        const bool toEnd = duration > 0 && std::abs(endMs / 1000.0 - duration) < 0.05;
        for (QPushButton *chip : std::as_const(m_momentLengthChips)) {
            const double sec = chip->property("sec").toDouble();
            anon::setCheckedQuietly(chip, sec < 0 ? toEnd : (!toEnd && std::abs(lengthSec - sec) < 0.05));
        }
    };
    if (m_selectionKind == 6) {
        if (m_selectionIndex < 0 || m_selectionIndex >= m_project.annotations.size())
            return;
        if (m_momentFadeRow)
            m_momentFadeRow->hide();
        const recording::AnnotationSpan &span = m_project.annotations.at(m_selectionIndex);
        setChips(span.startMs, span.endMs);
        if (m_momentHint)
            m_momentHint->setText(QStringLiteral("These marks show for this stretch. Draw more while the playhead is "
                                                 "inside it; drag the chip's edges for exact timing."));
        return;
    }
    // Brings the row back after an annotation has hidden it.
    if (m_momentFadeRow)
        m_momentFadeRow->show();
    const bool camera = m_selectionKind == 3;
    if (!camera && m_selectionKind != 5)
        return;
    // Camera and phone spans share one type, so the code below serves both, and just the hint
    // wording depends on the kind.
    const QList<recording::CameraSpan> &spans = camera ? m_project.camera.spans : m_project.iphone.spans;
    if (m_selectionIndex < 0 || m_selectionIndex >= spans.size())
        return;
    const recording::CameraSpan &span = spans.at(m_selectionIndex);
    if (m_momentFadeSlider) {
        setSliderValue(m_momentFadeSlider, double(span.easeMs));
        if (m_momentFadeReadout)
            m_momentFadeReadout->setText(QStringLiteral("%1s").arg(span.easeMs / 1000.0, 0, 'f', 1));
    }
    setChips(span.start, span.end);
    if (m_momentHint) {
        QString hint;
        // Any mode other than "focus" gets the wording for a hidden stretch.
        if (span.mode == QLatin1String("focus"))
            hint = camera ? QStringLiteral("Brings the camera to centre stage. Drag the chip's edges to set how long.")
                          : QStringLiteral("Brings the iPhone to centre stage. Drag the chip's edges to set how long.");
        else
            hint = camera ? QStringLiteral("Visual only — %1. Drag the gap's ends on the CAM lane to adjust when.")
                                .arg(keyEmphasis(QStringLiteral("your mic keeps recording")))
                          : QStringLiteral("Visual only — the phone fades out for this stretch. Drag the gap's ends on "
                                           "the IPHONE lane to adjust when.");
        m_momentHint->setText(hint);
    }
}

// Replaces the tiles with the presets of the open object and connects each tile to
// momentRequested.
void StageControlPanel::rebuildMomentList()
{
    if (!m_atGridLayout)
        return;
    // Keeps the present tiles when the object has not changed. The count check lets the first call
    // through, when the grid is still empty.
    if (m_openObject == m_momentListObject && m_atGridLayout->count() > 0)
        return;
    m_momentListObject = m_openObject;
    while (QLayoutItem *item = m_atGridLayout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Deletion waits for the event loop, so a tile is not destroyed inside its own click
            // handler if that click leads to a rebuild. Hiding it first keeps it from showing
            // among the new tiles until then.
            w->hide();
            w->deleteLater();
        }
        // takeAt passes ownership of the layout item to the caller. Deleting the item does not
        // delete its widget.
        delete item;
    }
    // A local copy for the click handlers to capture by value, so a tile reports the object it was
    // built for even if m_openObject has since changed.
    const int object = m_openObject;
    const double dpr = devicePixelRatioF();
    int i = 0;
    for (const ObjectPresets &entry : kMomentPresets) {
        if (entry.object != object)
            continue;
        const MomentPreset &p = entry.preset;
        QPushButton *tile = momentTile(QString::fromLatin1(p.icon), QString::fromLatin1(p.accent),
                                       QString::fromUtf8(p.title), QString::fromUtf8(p.description),
                                       QString::fromLatin1(p.dot), dpr);
        const QString kind = QString::fromLatin1(p.kind);
        connect(tile, &QPushButton::clicked, this, [this, object, kind] { emit momentRequested(object, kind); });
        // Two tiles per row, counting matching presets only: the third (i = 2) goes to row 1,
        // column 0.
        m_atGridLayout->addWidget(tile, i / 2, i % 2);
        tile->show();
        ++i;
    }
}

} // namespace velmarinth::stage
