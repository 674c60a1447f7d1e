#pragma once
// The editor's inspector: the stack of the recording's objects (one pill
// each), the body of the open object with the context card that edits the
// timeline selection, the moments that can be added at the playhead and the
// cards that style the recording. It keeps its own copy of the project:
// styling edits change the copy and end in changed(), after which the owner
// reads smartProject(); additions and removals of timeline objects leave as
// request signals and come back through setSmartProject.
//
// GUI thread only; every widget is owned through the panel's parent chain.
//
// Cards join the object body through the builders named under "Cards and
// pages" below: a builder that has nothing to build returns null and every
// routine of the panel skips a control that does not exist.

#include "stage/GuideInspectorInterface.h"

#include "recording/edit/SmartProject.h"
#include "recording/edit/TimelineRecords.h"

#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QBoxLayout;
class QButtonGroup;
class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;
class QSlider;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace velmarinth::stage {

class DirectorDrawer;
class StageSwitch;

namespace anon {
class CursorStyleTile;
class ElideLabel;
class InspectorCard;
class StyleTile;
class SwatchButton;
} // namespace anon

// The rows of the inspector stack. Shown in the order 1..7, 9, 8.
enum class InspectorObjectKind : int {
    None = 0,
    ScreenVideo = 1,
    Background = 2,
    Camera = 3,
    Iphone = 4,
    Zooms = 5,
    Blurs = 6,
    Text = 7,
    Sound = 8,
    Annotate = 9,
};

// The inspector object a timeline selection opens (None for none).
InspectorObjectKind inspectorObjectFor(EditObjectKind kind);
// The timeline kind that selects an item of a lane object (None for the others).
EditObjectKind laneSelectionKind(InspectorObjectKind object);

// The pages of the context card, in stack order.
enum class ContextPage : int { Output = 0, Banner = 1, Zoom = 2, Blur = 3, Moment = 4, Snapshot = 5 };

class StageControlPanel : public QWidget, public GuideInspectorInterface {
    Q_OBJECT
public:
    // The file and colour choosers behind the cards' buttons; tests and
    // headless hosts replace them. An empty path or an invalid colour is a
    // cancel.
    using ImageChooser = std::function<QString(QWidget *parent, const QString &caption, const QString &filter)>;
    using ColorChooser = std::function<QColor(const QColor &initial, QWidget *parent, const QString &title)>;

    explicit StageControlPanel(QWidget *parent = nullptr);
    ~StageControlPanel() override;

    void setSmartProject(const recording::SmartProject &project);
    const recording::SmartProject &smartProject() const { return m_project; }

    // The session folder: a background picture chosen from elsewhere is
    // copied into it, since previews and exports take wallpapers only from
    // the session or the program's backgrounds.
    void setSessionFolder(const QString &folder) { m_sessionFolder = folder; }
    QString sessionFolder() const { return m_sessionFolder; }
    void setImageChooser(ImageChooser chooser) { m_chooseImage = std::move(chooser); }
    void setColorChooser(ColorChooser chooser) { m_chooseColor = std::move(chooser); }
    // "Images (…)" with the patterns of every picture format this machine reads.
    static QString imageFileFilter();

    // Selection and context (the viewer's side of the conversation).
    void setSelection(int kind, int index);
    void showTextBanner(int index) { setSelection(4, index); }
    void setSelectionContext(int object, int index);
    void setAnchor(bool cameraOff, double nextStretchSec);
    void setTime(double seconds);
    void setEditingLabel(const QString &text);
    void setClipTitle(const QString &text);
    void showSnapshot(const QString &title, double seconds, bool inGuide, bool hasFocusRegion);
    void clearSnapshotContext();
    void focusTextEditor();

    // The AI drawer, for the owner to wire its other signals and host the
    // write-up card in its guideSlot().
    DirectorDrawer *directorDrawer() const { return m_directorDrawer; }
    void setDirectorOpen(bool open);
    bool isDirectorOpen() const { return m_directorOpen; }
    // The last AI command's status and whether it can be undone, shown in
    // the drawer and the launcher; the token balance and the prompt box go
    // to the drawer.
    void setCommandStatus(const QString &text, bool warning);
    void setCommandUndoable(bool undoable);
    void showTokens(int left, int total);
    void clearDirectorInput();

    // The export summary of the output page; empty texts show the defaults.
    void setClipSummary(const QString &trim, const QString &output, const QString &edits);
    // Applies typed text still waiting for its timer (the banner's text).
    // Selecting another object never does: the owner calls this first.
    void flushPendingEdits() override;

    // Font ("", "serif", "rounded", "mono") and position ("top", "center",
    // "bottom") of the next banner added at the playhead; kept here only.
    QString defaultCaptionFont() const { return m_defaultCaptionFont; }
    QString defaultCaptionPosition() const { return m_defaultCaptionPosition; }

    // Guide mode: the guide card in place of the object stack, fed by the
    // controller through the guide setters.
    void setGuideMode(bool on);
    void setGuideSnapshot(const QString &title, const QString &source, const QString &time,
                          const QString &position) override;
    void setGuideWriteUpText(const QString &text) override;
    void setGuideUndoVisible(bool visible) override;
    void setGuideAnnotateTool(const QString &tool) override;
    void setGuideCounts(int snapshots, int withNotes) override;
    void setGuideIntro(const QString &text) override;
    void setGuideWriteUpState(bool hasText, bool writing, bool drafted) override;
    void setGuideTokens(int tokens) override;
    void setGuideIntroWriting(bool writing);
    QString guideAnnotateTool() const { return m_guideAnnotateTool; }

    int selectionKind() const { return m_selectionKind; }
    int selectionIndex() const { return m_selectionIndex; }
    int openObject() const { return m_openObject; }
    int openObjectIndex() const { return m_openObjectIndex; }
    bool guideMode() const { return m_guideMode; }
    bool isSyncing() const { return m_syncing; }

signals:
    void changed();
    void resetRequested();
    void commandSubmitted(QString instruction);
    void commandUndoRequested();
    void textContentEdited();
    void removeSelectionRequested();
    void selectionSpanEdited();
    void exportSheetRequested();
    void guideSnapshotTitleEdited(QString title);
    void guideShowInVideoRequested();
    void guideWriteItRequested();
    void guideWriteUpEdited(QString plainText);
    void guideAnnotateToolRequested(QString tool);
    void guideAnnotateColorRequested(QColor color);
    void guideAnnotateUndoRequested();
    void guideAnnotateClearRequested();
    void annotationEntranceChanged(QString entrance);
    void guideUndoWriteUpRequested();
    void guideIntroEdited(QString text);
    void guideWriteIntroRequested();
    void aiReportRequested(QString feature);
    void openInGuideRequested();
    void captionsEnabledChanged(bool enabled);
    void snapshotRenamed(QString title);
    void snapshotInGuideChanged(bool inGuide);
    void snapshotFocusRegionChanged(bool hasFocusRegion);
    void buildCaptionsRequested();
    void addTextRequested();
    void directorToggleRequested();
    void directorOpenChanged(bool open);
    void objectSelected(int object, int index);
    void momentRequested(int object, QString kind);
    void jumpRequested(double sec);
    void momentLengthRequested(double sec);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct ObjectPill {
        int kind = 0;
        QString label;
        bool hasSwitch = false;
        QFrame *frame = nullptr;
        QPushButton *button = nullptr;
        anon::ElideLabel *summary = nullptr;
        StageSwitch *toggle = nullptr;
        QLabel *chevron = nullptr;
        bool on = false;
        bool dim = false;
    };

    // The change cycle.
    void commitChange();
    void refreshInspector();
    // Runs `write` only outside a sync: showing a project never changes it.
    bool userEdit() const { return !m_syncing; }

    // Frame and stack.
    QWidget *makeInspectorStack();
    ObjectPill makeObjectPill(int kind, const QString &label, bool hasSwitch);
    QWidget *makeObjectHeader();
    QWidget *makeWholeRecordingHead();
    QWidget *makeAtSection();
    void syncObjectRows();
    void syncObjectRow(ObjectPill &pill, bool forced);
    QString objectRowSummary(int kind) const;
    void setObjectEnabled(int kind, bool on);
    void updateStickyRow();
    void rebuildObjectView();
    void applyGuideModeToStack();
    int objectPillIndex(int kind) const;
    QString objectMetaText() const;
    QString cameraMetaText() const;

    // Context card and moments.
    QFrame *makeContextCard();
    void refreshContextHeader();
    void showContextPage(int page);
    void syncZoomPage();
    void syncBannerPage();
    void syncMomentPage();
    void rebuildMomentList();
    void resetBannerStyle();

    // Background and cursor cards.
    QWidget *makeBackgroundCard();
    QWidget *makeCursorCard();
    void syncBackgroundControls();
    void syncCursorColorControls();
    void onBackgroundTile(int kind);
    void chooseBackgroundImage();
    QString adoptBackgroundImage(const QString &chosen, QString *why);
    void pickBackgroundColor(int field);
    QSlider *addSliderRow(anon::InspectorCard *card, const QString &label, double lo, double hi,
                          const QString &accessibleName, std::function<void(double)> apply, bool background);
    StageSwitch *addSwitchRow(anon::InspectorCard *card, const QString &label, const QString &accessibleName,
                              std::function<void(bool)> apply);
    // The switch in a card's head (the card's whole layer on or off).
    StageSwitch *addHeadSwitch(anon::InspectorCard *card, const QString &accessibleName,
                               std::function<void(bool)> apply);
    // A user's toggle is applied to the copy and committed; a sync writes nothing.
    void applyOnUserToggle(StageSwitch *toggle, std::function<void(bool)> apply);
    void showSliderReadout(QSlider *slider);

    // Cards and pages of the rest of the inspector (StageControlPanel_cards.cpp,
    // StageControlPanel_guide.cpp); the frame places what they return and
    // skips a null one.
    QWidget *makeZoomCard();
    QWidget *makeCameraCard();
    QWidget *makeIPhoneCard();
    QWidget *makeTextCard();
    QWidget *makeAudioCard();
    QWidget *makeAnnotationsCard();
    QWidget *makeAiLauncher();
    QWidget *makeGuideCard();
    QWidget *makeAnnotateTools();
    QWidget *buildOutputPanel();
    QWidget *buildBannerPanel();
    QWidget *buildZoomPanel();
    QWidget *buildBlurPanel();
    QWidget *makeMomentPanel();
    QWidget *buildSnapshotPanel();
    // Extra work of a card after a project is written into the controls
    // (none is left: each card writes its own in setSmartProject).
    void syncPendingCards();
    // The banner page's swatches and contrast warning after syncBannerPage.
    void syncBannerExtras();
    QSlider *addSliderRow(QBoxLayout *layout, const QString &label, double lo, double hi,
                          const QString &accessibleName, std::function<void(double)> apply);
    StageSwitch *addSwitchRow(QBoxLayout *layout, const QString &label, const QString &accessibleName,
                              std::function<void(bool)> apply);
    void addSegmentedRow(QBoxLayout *layout, int labelWidth, const QString &label, const QStringList &labels,
                         const QStringList &accessibleNames, int initial, QList<QPushButton *> &buttons,
                         std::function<void(int)> onClick);
    QPushButton *makeMuteButton(const QString &accessibleName, std::function<void(bool)> apply);
    QSlider *addLevelRow(QBoxLayout *layout, const QString &channel, QPushButton *mute,
                         std::function<void(double)> apply);
    StageSwitch *addNoiseReductionRow(QBoxLayout *layout, const QString &accessibleName,
                                      std::function<void(bool)> apply);
    void moveInGrid(const QList<QPushButton *> &cells, QPushButton *from, int dCol, int dRow);
    recording::CaptionItem *selectedBanner();
    void applyBannerText(bool final);
    void syncCaptionSwatches();
    void updateContrastWarning();
    void updateAiStatusRow();
    QFrame *makeGuideRow(const QString &title, const QString &colour, QLabel **summary, QLabel **chevron,
                         int section);
    void setGuideRowOpen(QFrame *head, QLabel *chevron, QWidget *body, bool open);
    void setGuideOpenSection(int section);
    void updateGuideSummary();
    void saveGuideWriteUp();
    QPushButton *toolButton(const QString &tool, const QString &label);
    QWidget *buildAnnotateTools(QList<QPushButton *> &tools, QList<QPushButton *> &swatches);

    recording::SmartProject m_project;
    bool m_syncing = false;
    int m_selectionKind = 0;
    int m_selectionIndex = -1;
    int m_selectedBannerIndex = -1;
    int m_openObject = 0;
    int m_openObjectIndex = -1;
    int m_shownObject = -1;
    int m_shownObjectIndex = -2;
    double m_playheadSec = 0.0;
    bool m_cameraOffAtPlayhead = false;
    double m_nextCameraStretchSec = -1.0;
    bool m_snapshotShown = false;
    double m_snapshotSec = -1.0;
    QString m_snapshotTitle;
    QString m_editingLabel;
    QString m_clipTitle;
    int m_momentListObject = 0;
    bool m_guideMode = false;
    bool m_directorOpen = false;
    QString m_guideIntroText;
    QString m_defaultCaptionFont;
    QString m_defaultCaptionPosition = QStringLiteral("bottom");
    QString m_sessionFolder;
    ImageChooser m_chooseImage;
    ColorChooser m_chooseColor;

    DirectorDrawer *m_directorDrawer = nullptr;
    QList<ObjectPill> m_objectPills;
    ObjectPill m_stickyPill;
    QWidget *m_stickyRowHost = nullptr;
    QVBoxLayout *m_stickyRowLayout = nullptr;
    QWidget *m_stack = nullptr; // the WidthLockedScrollArea
    QWidget *m_stackHost = nullptr;
    QVBoxLayout *m_stackLayout = nullptr;
    QWidget *m_aiLauncherHolder = nullptr;
    QWidget *m_objectBody = nullptr;
    QWidget *m_objectHeader = nullptr;
    QLabel *m_objectMetaLabel = nullptr;
    QWidget *m_contextCardHolder = nullptr;
    QWidget *m_contextCardDock = nullptr;
    QWidget *m_resetStylingRow = nullptr;
    QWidget *m_wholeRecordingHead = nullptr;
    QLabel *m_wholeHead = nullptr;
    QLabel *m_wholeHeadNote = nullptr;
    QLabel *m_wholeFoot = nullptr;
    QWidget *m_guideRowsHost = nullptr;
    QTimer *m_bannerTextTimer = nullptr;

    // AT section.
    QWidget *m_atSection = nullptr;
    QLabel *m_atHeadLabel = nullptr;
    QLabel *m_atNoteLabel = nullptr;
    QFrame *m_atBox = nullptr;
    QVBoxLayout *m_atBoxLayout = nullptr;
    QWidget *m_atGridHost = nullptr;
    QGridLayout *m_atGridLayout = nullptr;
    QWidget *m_cameraOffBox = nullptr;
    QLabel *m_cameraOffLabel = nullptr;
    QPushButton *m_nextStretchButton = nullptr;
    QWidget *m_videoAnnotateTools = nullptr;
    QLabel *m_atInfoLabel = nullptr;

    // Context card.
    QFrame *m_contextCard = nullptr;
    QWidget *m_contextHeader = nullptr;
    QLabel *m_contextKicker = nullptr;
    anon::ElideLabel *m_contextTitle = nullptr;
    QPushButton *m_resetStyleButton = nullptr;
    QPushButton *m_removeButton = nullptr;
    QStackedWidget *m_contextPages = nullptr;
    QLabel *m_aiPromptLabel = nullptr;

    // The eight styling cards, in body order.
    QWidget *m_zoomCard = nullptr;
    QWidget *m_backgroundCard = nullptr;
    QWidget *m_cursorCard = nullptr;
    QWidget *m_cameraCard = nullptr;
    QWidget *m_iphoneCard = nullptr;
    QWidget *m_textCard = nullptr;
    QWidget *m_audioCard = nullptr;
    QWidget *m_annotationsCard = nullptr;

    // Background card.
    QList<anon::StyleTile *> m_backgroundStyleTiles;
    QWidget *m_backgroundOptions = nullptr;
    QLabel *m_backgroundNotice = nullptr;
    QWidget *m_backgroundColorRow = nullptr;
    QWidget *m_gradientPresetRow = nullptr;
    QWidget *m_gradientRow = nullptr;
    anon::SwatchButton *m_backgroundColorSwatch = nullptr;
    QList<anon::SwatchButton *> m_gradientPresetSwatches;
    anon::SwatchButton *m_gradientStartSwatch = nullptr;
    anon::SwatchButton *m_gradientEndSwatch = nullptr;
    QSlider *m_paddingSlider = nullptr;
    QSlider *m_cornerRadiusSlider = nullptr;
    QSlider *m_shadowSlider = nullptr;

    // Cursor card.
    StageSwitch *m_cursorSwitch = nullptr;
    QList<anon::CursorStyleTile *> m_cursorStyleTiles;
    QList<anon::SwatchButton *> m_cursorColorSwatches;
    anon::SwatchButton *m_cursorCustomSwatch = nullptr;
    QSlider *m_cursorSizeSlider = nullptr;
    QSlider *m_cursorSmoothingSlider = nullptr;
    StageSwitch *m_highlightClicksSwitch = nullptr;
    StageSwitch *m_autoHideSwitch = nullptr;

    // Controls of the other cards and pages that the frame writes; null
    // until those cards exist.
    StageSwitch *m_autoZoomSwitch = nullptr;
    QSlider *m_zoomIntensitySlider = nullptr;
    QLabel *m_zoomIntensityValue = nullptr;
    StageSwitch *m_cameraSwitch = nullptr;
    QSlider *m_cameraSizeSlider = nullptr;
    StageSwitch *m_cameraMirrorSwitch = nullptr;
    StageSwitch *m_cameraBorderSwitch = nullptr;
    QList<QPushButton *> m_cameraShapeButtons;
    QList<QPushButton *> m_cameraGridCells;
    QWidget *m_cameraOptions = nullptr;
    StageSwitch *m_iphoneSwitch = nullptr;
    QSlider *m_iphoneSizeSlider = nullptr;
    StageSwitch *m_iphoneFrameSwitch = nullptr;
    QList<QPushButton *> m_iphoneGridCells;
    QWidget *m_iphoneOptions = nullptr;
    QPushButton *m_systemMuteButton = nullptr;
    QSlider *m_systemLevelSlider = nullptr;
    StageSwitch *m_systemDenoiseSwitch = nullptr;
    QPushButton *m_micMuteButton = nullptr;
    QSlider *m_micLevelSlider = nullptr;
    StageSwitch *m_micDenoiseSwitch = nullptr;
    StageSwitch *m_captionsSwitch = nullptr;
    QList<QPushButton *> m_entranceButtons;
    QWidget *m_aiHeadRow = nullptr;
    QFrame *m_aiLauncher = nullptr;
    QLabel *m_aiShortcutChip = nullptr;
    QWidget *m_aiStatusRow = nullptr;
    QLabel *m_aiStatusLabel = nullptr;
    QPushButton *m_aiUndoButton = nullptr;
    QPushButton *m_aiReportLink = nullptr;
    QWidget *m_guideIntroEdit = nullptr;
    // Context pages' controls.
    QSlider *m_zoomLevelSlider = nullptr;
    QLabel *m_zoomLevelValue = nullptr;
    QSlider *m_zoomHoldSlider = nullptr;
    QLabel *m_zoomHoldValue = nullptr;
    QSlider *m_blurStrengthSlider = nullptr;
    QLabel *m_blurStrengthValue = nullptr;
    QWidget *m_bannerTextEdit = nullptr;
    QList<QPushButton *> m_bannerFontButtons;
    QSlider *m_bannerSizeSlider = nullptr;
    QLabel *m_bannerSizeValue = nullptr;
    QList<QPushButton *> m_momentLengthChips;
    QWidget *m_momentFadeRow = nullptr;
    QSlider *m_momentFadeSlider = nullptr;
    QLabel *m_momentFadeReadout = nullptr;
    QLabel *m_momentHint = nullptr;
    QWidget *m_snapshotTitleEdit = nullptr;
    QPushButton *m_momentJumpButton = nullptr;
    QList<anon::SwatchButton *> m_bannerSwatches;
    anon::SwatchButton *m_bannerCustomSwatch = nullptr;
    QLabel *m_bannerContrastWarning = nullptr;
    QList<QPushButton *> m_defaultFontButtons;
    QList<QPushButton *> m_defaultPositionButtons;
    QLabel *m_trimValue = nullptr;
    QLabel *m_outputValue = nullptr;
    QLabel *m_editsValue = nullptr;
    QPushButton *m_outputChangeButton = nullptr;

    // Guide card.
    int m_guideOpenSection = 0;
    bool m_guideHasSnapshot = false;
    QString m_guideSnapshotTitle;
    QString m_guideWriteUpText;
    int m_guideSnapshotCount = 0;
    int m_guideTokens = -1;
    QTimer *m_guideWriteUpTimer = nullptr;
    QFrame *m_snapshotSectionRow = nullptr;
    QFrame *m_guideSectionRow = nullptr;
    QLabel *m_snapshotSectionSummary = nullptr;
    QLabel *m_guideSectionSummary = nullptr;
    QLabel *m_snapshotSectionChevron = nullptr;
    QLabel *m_guideSectionChevron = nullptr;
    QWidget *m_snapshotSectionBody = nullptr;
    QWidget *m_guideSectionBody = nullptr;
    QWidget *m_guideTitleEdit = nullptr;
    QLabel *m_guideSavedLabel = nullptr;
    QWidget *m_guideWriteUpEdit = nullptr;
    QPushButton *m_guideWriteItButton = nullptr;
    QLabel *m_guideWriteStatusLabel = nullptr;
    QPushButton *m_guideWriteUpReportLink = nullptr;
    QPushButton *m_guideShowInVideoButton = nullptr;
    QPushButton *m_guideIntroButton = nullptr;
    QPushButton *m_guideIntroReportLink = nullptr;
    QList<QPushButton *> m_guideToolButtons;
    QList<QPushButton *> m_guideColorSwatches;
    QList<QPushButton *> m_videoToolButtons;
    QList<QPushButton *> m_videoColorSwatches;
    QString m_guideAnnotateTool;
};

} // namespace velmarinth::stage
