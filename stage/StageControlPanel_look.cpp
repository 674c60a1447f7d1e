// The Background and Cursor cards: style tiles, swatches, presets and the
// slider and switch rows, with the routines that show the project in them.

#include "stage/StageControlPanel.h"

#include "stage/InspectorBlocks.h"
#include "stage/InspectorWidgets_p.h"
#include "stage/StageSwitch.h"

#include "platform/fs/SaveFile.h"
#include "recording/edit/EditReplyReader.h"
#include "recording/render/WallpaperImage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSlider>
#include <QVBoxLayout>
#include <QtDebug>

#include <algorithm>

namespace velmarinth::stage {

namespace {

// Both ends are kept as text, because a click on a preset copies them unchanged into the project's
// background.color and background.color2, and the check marks compare the same text again later.
struct GradientPreset {
    const char *name;
    const char *start;
    const char *end;
};

// Row order matters: swatches are built in this order and syncBackgroundControls matches swatch i
// with row i, up to a literal bound of 4. A new row needs that bound raised, or its swatch never
// shows as chosen. The first pair is also written out in onBackgroundTile and
// syncBackgroundControls as the starting gradient.
const GradientPreset kGradientPresets[] = {
    {"Aurora", "#7c6cf5", "#34c873"},
    {"Sunset", "#f0844b", "#e85aa5"},
    {"Ocean", "#4aa3ff", "#1C2230"},
    {"Mono", "#1b1d23", "#0e0f13"},
};

struct CursorColorPreset {
    const char *name;
    const char *color;
};

// Paired by position with m_cursorColorSwatches in syncCursorColorControls, whose loop stops at a
// literal 6; keep that number in step with the rows here.
const CursorColorPreset kCursorColorPresets[] = {
    {"Purple", "#7C6CF5"}, {"White", "#FFFFFF"}, {"Ink", "#111318"},
    {"Yellow", "#FFD24D"}, {"Green", "#34C873"}, {"Blue", "#4AA3FF"},
};

// A background still at this near-black counts as one with no solid colour picked yet: choosing
// the Solid tile replaces it with the seeded blue below, while any other colour is kept.
const char *const kDefaultBackgroundColor = "#0B0B0F";
const char *const kSeededSolidColor = "#2E3A6E";

// Compares text, not colours. Case must be ignored because QColor::name() gives lower-case digits
// while the tables mix both, so a picked "#7c6cf5" still matches "#7C6CF5". A short form such as
// "#fff" would not match "#FFFFFF".
bool sameColor(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// An explicit style wins. With an empty one the style is derived from the picture path: a path
// means "image", no path means "solid".
QString effectiveStyle(const recording::BackgroundSettings &bg)
{
    if (!bg.style.isEmpty())
        return bg.style;
    return bg.image.isEmpty() ? QStringLiteral("solid") : QStringLiteral("image");
}

// The largest picture file copied into a session (the decoded size is
// bounded separately by the wallpaper reader).
constexpr qint64 kMaxBackgroundFileBytes = 256LL * 1024 * 1024;

} // namespace

// Builds the picker's filter from the formats Qt can decode at run time; png and jpg alone would
// give "Images (*.png *.jpg)". Duplicates are removed after lower-casing, since names differing
// only in case become equal there.
QString StageControlPanel::imageFileFilter()
{
    QStringList patterns;
    for (const QByteArray &format : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.%1").arg(QString::fromLatin1(format).toLower());
    patterns.removeDuplicates();
    return QStringLiteral("Images (%1)").arg(patterns.join(QLatin1Char(' ')));
}

// Wraps apply so that a background row also refreshes the background controls. The refresh runs
// inside the wrapped call, so it comes after the project field is written and before the other
// overload commits the change.
QSlider *StageControlPanel::addSliderRow(anon::InspectorCard *card, const QString &label, double lo, double hi,
                                         const QString &accessibleName, std::function<void(double)> apply,
                                         bool background)
{
    return addSliderRow(card->bodyLayout, label, lo, hi, accessibleName,
                        [this, apply = std::move(apply), background](double v) {
                            apply(v);
                            if (background)
                                syncBackgroundControls();
                        });
}

// The slider itself always runs over whole steps from 0 to 1000, whatever the row's range. The
// real limits lo and hi travel with it as properties, and apply gets the value in the row's own
// units, so a Padding row passes 0 to 120 and its lambda does any further scaling.
QSlider *StageControlPanel::addSliderRow(QBoxLayout *layout, const QString &label, double lo, double hi,
                                         const QString &accessibleName, std::function<void(double)> apply)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(rowLabel(label), 1);
    auto *slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, 1000);
    slider->setFixedWidth(130);
    slider->setProperty("lo", lo);
    slider->setProperty("hi", hi);
    slider->setAccessibleName(accessibleName);
    slider->setCursor(Qt::PointingHandCursor);
    QLabel *readout = valueReadout();
    // Stored as a plain QObject pointer so the readout can be found from the slider alone, which
    // is all that showSliderReadout is given.
    slider->setProperty("readout", QVariant::fromValue<QObject *>(readout));
    row->addWidget(slider, 0);
    row->addWidget(readout, 0);
    layout->addLayout(row);
    connect(slider, &QSlider::valueChanged, this, [this, slider, apply = std::move(apply)] {
        // Done before the userEdit() test so the number beside the slider also follows moves made
        // while a project is being shown.
        showSliderReadout(slider);
        // Showing a project moves the slider: only a user's move edits it.
        if (!userEdit())
            return;
        // The field is written first and committed second; commitChange() takes no arguments, so
        // the new value has to be in m_project by then.
        apply(sliderValue(slider));
        commitChange();
    });
    return slider;
}

StageSwitch *StageControlPanel::addSwitchRow(anon::InspectorCard *card, const QString &label,
                                             const QString &accessibleName, std::function<void(bool)> apply)
{
    return addSwitchRow(card->bodyLayout, label, accessibleName, std::move(apply));
}

StageSwitch *StageControlPanel::addSwitchRow(QBoxLayout *layout, const QString &label,
                                             const QString &accessibleName, std::function<void(bool)> apply)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(rowLabel(label), 1);
    auto *toggle = new StageSwitch;
    toggle->setAccessibleName(accessibleName);
    row->addWidget(toggle);
    layout->addLayout(row);
    applyOnUserToggle(toggle, std::move(apply));
    return toggle;
}

// Same behaviour as a switch row, but the toggle sits in the card's header and has no visible
// label of its own, so the accessible name is what describes it.
StageSwitch *StageControlPanel::addHeadSwitch(anon::InspectorCard *card, const QString &accessibleName,
                                              std::function<void(bool)> apply)
{
    auto *toggle = new StageSwitch;
    toggle->setAccessibleName(accessibleName);
    card->headLayout->addWidget(toggle);
    applyOnUserToggle(toggle, std::move(apply));
    return toggle;
}

// Shared by row and header switches. toggled also fires when code sets the switch, unlike clicked,
// so without the userEdit() test merely showing a project would write to it and commit a change.
void StageControlPanel::applyOnUserToggle(StageSwitch *toggle, std::function<void(bool)> apply)
{
    connect(toggle, &QCheckBox::toggled, this, [this, apply = std::move(apply)](bool checked) {
        if (!userEdit())
            return;
        apply(checked);
        commitChange();
    });
}

// Builds the widgets and keeps pointers to those that syncBackgroundControls later fills from the
// project. No project state is read here, so the card shows nothing meaningful until that routine
// has run.
QWidget *StageControlPanel::makeBackgroundCard()
{
    auto *card = new anon::InspectorCard(QStringLiteral("image"), QColor(QStringLiteral("#F4F5F8")),
                                         QStringLiteral("Background"), devicePixelRatioF());
    card->setObjectName(QStringLiteral("inspectorCard"));
    card->setProperty("card", QStringLiteral("background"));

    // tip may hold non-ASCII text, such as the ellipsis of the image tile, and is decoded as
    // UTF-8. name is read as Latin-1 and should stay plain ASCII.
    struct TileSpec {
        const char *tip;
        const char *name;
    };
    // The index of a row is used three ways: as the kind handed to StyleTile, as the argument of
    // onBackgroundTile, and as the tile's position in syncBackgroundControls. Reordering the rows
    // means changing all of them together.
    static const TileSpec tiles[] = {{"None", "None"},
                                     {"Solid colour", "Solid"},
                                     {"Gradient", "Gradient"},
                                     {"Animated gradient", "Animated"},
                                     {"Image…", "Image"}};
    auto *tileRow = new QHBoxLayout;
    tileRow->setSpacing(7);
    for (int kind = 0; kind < 5; ++kind) {
        auto *tile = new anon::StyleTile(kind);
        tile->setCheckable(true);
        // A click checks the tile at once, before its action is known to succeed. That is why the
        // paths that give up, such as a cancelled picture choice, call syncBackgroundControls to
        // move the check back.
        tile->setAutoExclusive(true);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        tile->setSizePolicy(policy);
        tile->setMinimumSize(32, 24);
        tile->setCursor(Qt::PointingHandCursor);
        tile->setFocusPolicy(Qt::StrongFocus);
        tile->setAttribute(Qt::WA_Hover);
        tile->setToolTip(QString::fromUtf8(tiles[kind].tip));
        tile->setAccessibleName(QStringLiteral("Background style: %1").arg(QLatin1String(tiles[kind].name)));
        // clicked rather than toggled: it does not fire when the sync checks a tile, and it does
        // fire on a tile already checked, so clicking Image again offers another picture.
        connect(tile, &QPushButton::clicked, this, [this, kind] { onBackgroundTile(kind); });
        tileRow->addWidget(tile, 1);
        m_backgroundStyleTiles.append(tile);
    }
    card->bodyLayout->addLayout(tileRow);

    // Why a chosen picture was not used, under the tiles it was chosen with.
    m_backgroundNotice = new QLabel;
    m_backgroundNotice->setObjectName(QStringLiteral("backgroundNotice"));
    // The message contains the chosen file's name, which could look like markup; plain text shows
    // it literally.
    m_backgroundNotice->setTextFormat(Qt::PlainText);
    m_backgroundNotice->setWordWrap(true);
    m_backgroundNotice->setStyleSheet(
        QStringLiteral("QLabel { color: #F5A623; font-size: 11px; background: transparent; border: none; }"));
    m_backgroundNotice->hide();
    card->bodyLayout->addWidget(m_backgroundNotice);

    // One host for the colour, preset and gradient rows, so that all of them disappear together
    // when the style is neither solid nor a gradient.
    m_backgroundOptions = new QWidget;
    m_backgroundOptions->setObjectName(QStringLiteral("backgroundOptions"));
    auto *options = new QVBoxLayout(m_backgroundOptions);
    options->setContentsMargins(0, 0, 0, 0);
    options->setSpacing(8);

    m_backgroundColorRow = new QWidget;
    auto *colorRow = new QHBoxLayout(m_backgroundColorRow);
    colorRow->setContentsMargins(0, 0, 0, 0);
    colorRow->addWidget(rowLabel(QStringLiteral("Colour")), 1);
    m_backgroundColorSwatch = new anon::SwatchButton(QSize(34, 24));
    m_backgroundColorSwatch->setAccessibleName(QStringLiteral("Background colour"));
    // The argument selects the field to edit: 0 is the solid colour, 1 the gradient start and 2
    // the gradient end. 0 and 1 both edit background.color, so the solid colour and the gradient
    // start share one value.
    connect(m_backgroundColorSwatch, &QPushButton::clicked, this, [this] { pickBackgroundColor(0); });
    colorRow->addWidget(m_backgroundColorSwatch);
    options->addWidget(m_backgroundColorRow);

    m_gradientPresetRow = new QWidget;
    auto *presetRow = new QHBoxLayout(m_gradientPresetRow);
    presetRow->setContentsMargins(0, 0, 0, 0);
    presetRow->setSpacing(6);
    for (const GradientPreset &preset : kGradientPresets) {
        auto *swatch = new anon::SwatchButton(QSize(34, 24));
        // Checkable but not exclusive: a click on the preset in use would uncheck it. The sync in
        // the click handler sets each swatch from the stored colours and so puts the mark back.
        swatch->setCheckable(true);
        swatch->setColors(QColor(QLatin1String(preset.start)), QColor(QLatin1String(preset.end)));
        swatch->setToolTip(QLatin1String(preset.name));
        swatch->setAccessibleName(QStringLiteral("Gradient preset: %1").arg(QLatin1String(preset.name)));
        const QString start = QLatin1String(preset.start);
        const QString end = QLatin1String(preset.end);
        connect(swatch, &QPushButton::clicked, this, [this, start, end] {
            m_project.background.color = start;
            m_project.background.color2 = end;
            syncBackgroundControls();
            commitChange();
        });
        presetRow->addWidget(swatch);
        m_gradientPresetSwatches.append(swatch);
    }
    presetRow->addStretch();
    options->addWidget(m_gradientPresetRow);

    m_gradientRow = new QWidget;
    auto *gradientRow = new QHBoxLayout(m_gradientRow);
    gradientRow->setContentsMargins(0, 0, 0, 0);
    gradientRow->setSpacing(6);
    gradientRow->addWidget(rowLabel(QStringLiteral("Start")));
    m_gradientStartSwatch = new anon::SwatchButton(QSize(34, 24));
    m_gradientStartSwatch->setAccessibleName(QStringLiteral("Gradient start colour"));
    connect(m_gradientStartSwatch, &QPushButton::clicked, this, [this] { pickBackgroundColor(1); });
    gradientRow->addWidget(m_gradientStartSwatch);
    gradientRow->addStretch();
    gradientRow->addWidget(rowLabel(QStringLiteral("End")));
    m_gradientEndSwatch = new anon::SwatchButton(QSize(34, 24));
    m_gradientEndSwatch->setAccessibleName(QStringLiteral("Gradient end colour"));
    connect(m_gradientEndSwatch, &QPushButton::clicked, this, [this] { pickBackgroundColor(2); });
    gradientRow->addWidget(m_gradientEndSwatch);
    options->addWidget(m_gradientRow);
    card->bodyLayout->addWidget(m_backgroundOptions);

    // The project holds padding as a fraction: 60 on the slider is stored as 0.1 and the maximum
    // of 120 as 0.2.
    m_paddingSlider = addSliderRow(card, QStringLiteral("Padding"), 0, 120, QStringLiteral("Background padding"),
                                   [this](double v) { m_project.background.padding = v / 600; }, true);
    // Stored as a fraction too, with its own divisor: 24 becomes 0.05 and 48 becomes 0.1.
    m_cornerRadiusSlider =
        addSliderRow(card, QStringLiteral("Corner radius"), 0, 48, QStringLiteral("Background corner radius"),
                     [this](double v) { m_project.background.round = v / 480; }, true);
    m_shadowSlider = addSliderRow(card, QStringLiteral("Shadow"), 0, 100, QStringLiteral("Background shadow"),
                                  [this](double v) { m_project.background.shadowOpacity = v / 100; }, true);
    return card;
}

// Builds the pointer controls. Swatches and style tiles write the project straight from their
// click handlers, while switches and sliders go through the shared rows and their userEdit() test.
QWidget *StageControlPanel::makeCursorCard()
{
    auto *card = new anon::InspectorCard(QStringLiteral("cursor"), QColor(QStringLiteral("#F4F5F8")),
                                         QStringLiteral("Cursor"), devicePixelRatioF());
    card->setProperty("card", QStringLiteral("cursor"));
    m_cursorSwitch = addHeadSwitch(card, QStringLiteral("Show cursor"),
                                   [this](bool checked) { m_project.cursor.enabled = checked; });

    card->bodyLayout->addWidget(sectionCaption(QStringLiteral("Pointer style")));
    struct StyleSpec {
        const char *label;
        const char *id;
    };
    // The id is the text stored in the project's cursor.styleId; the label is only shown. Changing
    // a label is harmless to stored projects, changing an id is not.
    static const StyleSpec styles[] = {{"Arrow", "arrow"}, {"Glow", "glow"}, {"Ring", "ring"}};
    auto *tileRow = new QHBoxLayout;
    tileRow->setSpacing(7);
    for (int kind = 0; kind < 3; ++kind) {
        auto *tile = new anon::CursorStyleTile(kind, QLatin1String(styles[kind].label));
        tile->setCheckable(true);
        tile->setAutoExclusive(true);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        tile->setSizePolicy(policy);
        tile->setMinimumSize(56, 35);
        tile->setCursor(Qt::PointingHandCursor);
        tile->setFocusPolicy(Qt::StrongFocus);
        tile->setAttribute(Qt::WA_Hover);
        tile->setToolTip(tile->label);
        tile->setAccessibleName(QStringLiteral("Cursor style: %1").arg(tile->label));
        const QString id = QLatin1String(styles[kind].id);
        // No sync is needed here: the tiles are auto-exclusive, so the click has already moved the
        // check, and the style does not affect the other controls of this card.
        connect(tile, &QPushButton::clicked, this, [this, id] {
            m_project.cursor.styleId = id;
            commitChange();
        });
        tileRow->addWidget(tile, 1);
        m_cursorStyleTiles.append(tile);
    }
    card->bodyLayout->addLayout(tileRow);

    card->bodyLayout->addWidget(sectionCaption(QStringLiteral("Colour")));
    auto *flowHost = new QWidget;
    auto *flow = new anon::FlowLayout(6, 6);
    flowHost->setLayout(flow);
    for (const CursorColorPreset &preset : kCursorColorPresets) {
        auto *swatch = new anon::SwatchButton(QSize(22, 22));
        swatch->setCheckable(true);
        swatch->setColors(QColor(QLatin1String(preset.color)));
        swatch->setToolTip(QLatin1String(preset.name));
        swatch->setAccessibleName(QStringLiteral("Cursor colour: %1").arg(QLatin1String(preset.name)));
        const QString color = QLatin1String(preset.color);
        // The swatches are independent buttons, so the sync is what unchecks the previous colour.
        // It also tints the style tiles with the new one.
        connect(swatch, &QPushButton::clicked, this, [this, color] {
            m_project.cursor.color = color;
            syncCursorColorControls();
            commitChange();
        });
        flow->addWidget(swatch);
        m_cursorColorSwatches.append(swatch);
    }
    m_cursorCustomSwatch = new anon::SwatchButton(QSize(22, 22));
    m_cursorCustomSwatch->setCheckable(true);
    m_cursorCustomSwatch->setSwatchText(QStringLiteral("…"));
    m_cursorCustomSwatch->setToolTip(QStringLiteral("Custom colour…"));
    m_cursorCustomSwatch->setAccessibleName(QStringLiteral("Custom cursor colour"));
    // The click has already flipped this swatch's check. Both outcomes therefore sync: a picked
    // colour shows as custom or as a matching preset, and a cancelled choice, or no colour chooser
    // being set, restores the former mark without a commit.
    connect(m_cursorCustomSwatch, &QPushButton::clicked, this, [this] {
        const QColor picked = m_chooseColor ? m_chooseColor(QColor(m_project.cursor.color), this, tr("Cursor colour"))
                                            : QColor();
        if (picked.isValid()) {
            m_project.cursor.color = picked.name();
            syncCursorColorControls();
            commitChange();
        } else {
            syncCursorColorControls();
        }
    });
    flow->addWidget(m_cursorCustomSwatch);
    card->bodyLayout->addWidget(flowHost);
    card->bodyLayout->addWidget(hintLabel(QStringLiteral("Tints the pointer and click ripples.")));

    // Maps 20 to 100 linearly onto a scale of 0.8 to 2.5. The middle, 60, gives 0.8 + 40 / 80 *
    // 1.7 = 1.65.
    m_cursorSizeSlider = addSliderRow(card, QStringLiteral("Cursor size"), 20, 100, QStringLiteral("Cursor size"),
                                      [this](double v) { m_project.cursor.size = 0.8 + (v - 20) / 80 * 1.7; }, false);
    m_cursorSmoothingSlider = addSliderRow(card, QStringLiteral("Movement smoothing"), 0, 100,
                                           QStringLiteral("Cursor movement smoothing"),
                                           [this](double v) {
                                               // One slider drives two values, both falling as
                                               // smoothing rises. 0 gives stiffness 600 and damping
                                               // 40, 50 gives 360 and 32, and 100 gives 120 and 24;
                                               // the clamp keeps both inside those ends.
                                               const double s = std::clamp(v / 100, 0.0, 1.0);
                                               m_project.cursor.stiffness = 600 - 480 * s;
                                               m_project.cursor.damping = 40 - 16 * s;
                                           },
                                           false);
    m_highlightClicksSwitch =
        addSwitchRow(card, QStringLiteral("Highlight clicks"), QStringLiteral("Highlight clicks"), [this](bool on) {
            // The switch stores an effect name rather than a flag, so turning it on always writes
            // "ring", whatever effect was named before.
            m_project.cursor.clickFx = on ? QStringLiteral("ring") : QStringLiteral("none");
        });
    m_autoHideSwitch = addSwitchRow(card, QStringLiteral("Auto-hide when idle"),
                                    QStringLiteral("Auto-hide the cursor when idle"),
                                    [this](bool on) { m_project.cursor.hideWhenIdle = on; });
    return card;
}

// Changes the project for the clicked style, then syncs and commits once at the end. The Image
// case leaves early because chooseBackgroundImage does both itself, and only when a picture was
// really adopted does it commit.
void StageControlPanel::onBackgroundTile(int kind)
{
    // A refusal speaks of the last picture chosen; another choice ends it.
    m_backgroundNotice->hide();
    recording::BackgroundSettings &bg = m_project.background;
    switch (kind) {
    case anon::StyleTile::None:
        // Only the flag changes. Style, colours and picture path stay in the project, so a
        // gradient turned off this way keeps its colours when its tile is clicked again.
        bg.enabled = false;
        break;
    case anon::StyleTile::Solid:
        bg.enabled = true;
        bg.style = QStringLiteral("solid");
        bg.image.clear();
        if (sameColor(bg.color, kDefaultBackgroundColor))
            bg.color = QLatin1String(kSeededSolidColor);
        break;
    case anon::StyleTile::Gradient:
    case anon::StyleTile::Animated:
        bg.enabled = true;
        // Coming from another style, both colours start from the preset pair; moving between
        // gradient and animated keeps the user's own. The test must come before bg.style is
        // overwritten below, or it would never see the old style.
        if (bg.style != QLatin1String("gradient") && bg.style != QLatin1String("animated")) {
            bg.color = QStringLiteral("#7c6cf5");
            bg.color2 = QStringLiteral("#34c873");
        }
        bg.style = kind == anon::StyleTile::Gradient ? QStringLiteral("gradient") : QStringLiteral("animated");
        bg.image.clear();
        break;
    case anon::StyleTile::Image:
        chooseBackgroundImage();
        return;
    default:
        return;
    }
    syncBackgroundControls();
    commitChange();
}

// The project is untouched until adoptBackgroundImage has returned a usable path. A cancelled or
// refused picture leaves the former background in force and only puts the tile's check back.
void StageControlPanel::chooseBackgroundImage()
{
    const QString chosen =
        m_chooseImage ? m_chooseImage(this, QStringLiteral("Choose background image"), imageFileFilter()) : QString();
    if (chosen.isEmpty()) {
        syncBackgroundControls();
        return;
    }
    QString why;
    const QString stored = adoptBackgroundImage(chosen, &why);
    if (stored.isEmpty()) {
        qWarning().noquote() << "background picture not used:" << why;
        // The user chose it and sees the old background stay: they are told
        // why where they chose it.
        m_backgroundNotice->setText(
            QStringLiteral("%1 can't be used as the background: %2.").arg(QFileInfo(chosen).fileName(), why));
        m_backgroundNotice->show();
        syncBackgroundControls();
        return;
    }
    m_backgroundNotice->hide();
    recording::BackgroundSettings &bg = m_project.background;
    bg.enabled = true;
    bg.style = QStringLiteral("image");
    bg.image = stored;
    syncBackgroundControls();
    commitChange();
}

// Returns the path to store in the project, or an empty string with the reason in *why. The caller
// must pass a valid why, since it is written without a null test. A picture from elsewhere is
// copied into the session folder and the copy is checked before its path is returned.
QString StageControlPanel::adoptBackgroundImage(const QString &chosen, QString *why)
{
    // A picture the preview and the exports accept already (inside the
    // session or the program's backgrounds) is used where it is.
    QString inPlace = chosen;
    if (!m_sessionFolder.isEmpty()
        && recording::acceptReplyBackgroundImage(inPlace, m_sessionFolder, recording::programBackgroundDirs()))
        return inPlace;

    if (m_sessionFolder.isEmpty() || !QFileInfo(m_sessionFolder).isDir()) {
        *why = QStringLiteral("no session folder to keep it in");
        return {};
    }
    // Only a picture the wallpaper reader decodes is copied (a regular
    // file, within its allocation limit).
    QString readError;
    // The reader may give no reason of its own, so a general one stands in; the notice would
    // otherwise end in an empty explanation.
    if (recording::loadWallpaper(chosen, &readError).isNull()) {
        *why = readError.isEmpty() ? QStringLiteral("not a picture this program can read") : readError;
        return {};
    }
    QFile source(chosen);
    // The size is tested before opening so an oversized file is refused without creating anything
    // in the session folder.
    if (!QFileInfo(chosen).isFile() || source.size() > kMaxBackgroundFileBytes
        || !source.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("the picture cannot be read");
        return {};
    }
    const QDir session(m_sessionFolder);
    // The suffix becomes part of a new file name, so it is cut down to lower-case letters and
    // digits: "JPG" gives "jpg", and a name with no usable suffix gives "img".
    QString suffix = QFileInfo(chosen).suffix().toLower();
    suffix.remove(QRegularExpression(QStringLiteral("[^a-z0-9]")));
    if (suffix.isEmpty())
        suffix = QStringLiteral("img");
    QString target;
    // Tries background.png, then background_2.png and on to background_9999.png, taking the first
    // name not in use. An existing file is never chosen, so a picture adopted earlier is not
    // replaced.
    for (int n = 1; n < 10000; ++n) {
        const QString name = n == 1 ? QStringLiteral("background.%1").arg(suffix)
                                    : QStringLiteral("background_%1.%2").arg(n).arg(suffix);
        if (!QFileInfo::exists(session.filePath(name))) {
            target = session.filePath(name);
            break;
        }
    }
    if (target.isEmpty()) {
        *why = QStringLiteral("no free file name in the session folder");
        return {};
    }
    // QSaveFile writes to a temporary file until it is committed, so any return before that leaves
    // no half-written picture under the target name.
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly)) {
        *why = out.errorString();
        return {};
    }
    qint64 copied = 0;
    // Copies in pieces of at most 1 MiB, so a large picture is not held in memory whole. A read
    // error ends the loop and is caught by the test after it.
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(1 << 20);
        if (chunk.isEmpty() && source.error() != QFileDevice::NoError)
            break;
        copied += chunk.size();
        // The limit is counted again on the bytes really read, since the file can grow after its
        // size was tested. A short write counts as a failure as well.
        if (copied > kMaxBackgroundFileBytes || out.write(chunk) != chunk.size()) {
            out.cancelWriting();
            *why = QStringLiteral("the copy into the session folder failed");
            return {};
        }
    }
    // The read error is tested first, so a copy cut short by one is never committed.
    if (source.error() != QFileDevice::NoError || !platform::commitSaveFile(out)) {
        *why = QStringLiteral("the copy into the session folder failed: %1").arg(out.errorString());
        return {};
    }
    // The copy must itself be a picture the painters read.
    if (recording::loadWallpaper(target).isNull()) {
        QFile::remove(target);
        *why = QStringLiteral("the copied picture cannot be read");
        return {};
    }
    QString accepted = target;
    // The empty list leaves out the program's own background folders, which the earlier check
    // allowed: the copy has to pass on the session folder alone.
    if (!recording::acceptReplyBackgroundImage(accepted, m_sessionFolder, {})) {
        QFile::remove(target);
        *why = QStringLiteral("the copied picture is not inside the session folder");
        return {};
    }
    return accepted;
}

// field must be 0, 1 or 2, since it indexes the titles directly. An invalid colour, from a
// cancelled choice or from no chooser being set, changes nothing in the project.
void StageControlPanel::pickBackgroundColor(int field)
{
    static const char *const titles[] = {"Background colour", "Gradient start", "Gradient end"};
    QString &value = field == 2 ? m_project.background.color2 : m_project.background.color;
    const QColor picked = m_chooseColor ? m_chooseColor(QColor(value), this, tr(titles[field])) : QColor();
    if (!picked.isValid()) {
        syncBackgroundControls();
        return;
    }
    // name() gives "#rrggbb" in lower case without alpha, so any transparency in the picked colour
    // is dropped.
    value = picked.name();
    syncBackgroundControls();
    commitChange();
}

// Goes one way, from m_project to the widgets, and never commits. Handlers call it after writing
// their fields, and also when a choice is abandoned, to undo the check mark the click left behind.
void StageControlPanel::syncBackgroundControls()
{
    const recording::BackgroundSettings &bg = m_project.background;
    const QString s = effectiveStyle(bg);
    const bool on = bg.enabled;
    const bool gradientStyle = s == QLatin1String("gradient") || s == QLatin1String("animated");
    if (m_backgroundStyleTiles.size() == 5) {
        // Solid is the fallback, so an enabled background with an unrecognised style checks that
        // tile. The option rows below test the style by name and stay hidden in that case.
        int index = 1;
        if (!on)
            index = 0;
        else if (s == QLatin1String("gradient"))
            index = 2;
        else if (s == QLatin1String("animated"))
            index = 3;
        else if (s == QLatin1String("image"))
            index = 4;
        // Auto-exclusive buttons cannot be unchecked directly: the one of
        // the model's style is checked, which clears the others.
        anon::setCheckedQuietly(m_backgroundStyleTiles.at(index), true);
        // The Solid tile previews what a click on it would give. With the default "#0B0B0F" stored
        // and another style active it shows the seeded "#2E3A6E"; once solid is active it shows
        // the stored colour as it is.
        QString solid = bg.color;
        if (!(on && s == QLatin1String("solid")) && sameColor(bg.color, kDefaultBackgroundColor))
            solid = QLatin1String(kSeededSolidColor);
        m_backgroundStyleTiles.at(1)->setColors(QColor(solid), QColor());
        // The stored colours belong to a gradient only while one is active. Otherwise
        // background.color may be a solid colour, so both gradient tiles show the starting pair
        // instead.
        const bool activeGradient = on && gradientStyle;
        const QColor first = activeGradient ? QColor(bg.color) : QColor(QStringLiteral("#7c6cf5"));
        const QColor second = activeGradient ? QColor(bg.color2) : QColor(QStringLiteral("#34c873"));
        m_backgroundStyleTiles.at(2)->setColors(first, second);
        m_backgroundStyleTiles.at(3)->setColors(first, second);
        m_backgroundStyleTiles.at(4)->setImagePath(bg.image);
    }
    if (m_backgroundOptions) {
        const bool solid = on && s == QLatin1String("solid");
        const bool gradient = on && gradientStyle;
        m_backgroundOptions->setVisible(solid || gradient);
        if (m_backgroundColorRow)
            m_backgroundColorRow->setVisible(solid);
        if (m_backgroundColorSwatch)
            m_backgroundColorSwatch->setColors(QColor(bg.color));
        if (m_gradientRow)
            m_gradientRow->setVisible(gradient);
        if (m_gradientStartSwatch)
            m_gradientStartSwatch->setColors(QColor(bg.color));
        if (m_gradientEndSwatch)
            m_gradientEndSwatch->setColors(QColor(bg.color2));
        if (m_gradientPresetRow)
            m_gradientPresetRow->setVisible(gradient);
        // Bounded by the swatches built as well as by the table, so it does nothing before the
        // card exists.
        for (int i = 0; i < m_gradientPresetSwatches.size() && i < 4; ++i) {
            // Both ends must agree: the first preset's start with a different end leaves every
            // preset unchecked.
            const bool match = sameColor(bg.color, kGradientPresets[i].start) && sameColor(bg.color2, kGradientPresets[i].end);
            anon::setCheckedQuietly(m_gradientPresetSwatches.at(i), match);
        }
    }
}

// Shows cursor.color in the swatches and style tiles without committing. Exactly one mark results:
// a preset's when the text matches, otherwise the custom swatch's.
void StageControlPanel::syncCursorColorControls()
{
    const QString &color = m_project.cursor.color;
    bool matched = false;
    for (int i = 0; i < m_cursorColorSwatches.size() && i < 6; ++i) {
        const bool match = sameColor(color, kCursorColorPresets[i].color);
        anon::setCheckedQuietly(m_cursorColorSwatches.at(i), match);
        matched = matched || match;
    }
    if (m_cursorCustomSwatch) {
        // With a preset in use the custom swatch goes back to an empty fill with an ellipsis.
        // Otherwise it is filled with the custom colour and loses its text.
        if (matched) {
            m_cursorCustomSwatch->setColors(QColor(), QColor());
            m_cursorCustomSwatch->setSwatchText(QStringLiteral("…"));
        } else {
            m_cursorCustomSwatch->setColors(QColor(color));
            m_cursorCustomSwatch->setSwatchText(QString());
        }
        anon::setCheckedQuietly(m_cursorCustomSwatch, !matched);
    }
    // as_const keeps the loop from detaching the Qt container, which would copy the list if it
    // were shared.
    for (anon::CursorStyleTile *tile : std::as_const(m_cursorStyleTiles))
        tile->setPreviewColor(QColor(color));
}

} // namespace velmarinth::stage
