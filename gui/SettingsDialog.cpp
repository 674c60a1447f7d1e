/*
 * Lays out a settings form in code. The widgets take their start values from the settings store,
 * or from fixed choices, when the page is built, and are read back when Apply is clicked. The
 * constructor calls setupUi, which makes the cards with makeCard and fills them through small
 * local helpers for texts, rows and pointer cues. From then on the widgets themselves hold the
 * unsaved edits. currentSettings turns them into a record, and openSitePage serves both help
 * links.
 */
#include "gui/SettingsDialog.h"

#include "foundation/ThemePalette.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

namespace velmarinth {

namespace {

// The text is transparent and the width limited to 22 px, so that just the 18 px indicator shows:
// the visible wording is in the row's own label. The accent colour fills %3 in three places,
// because QString::arg replaces each occurrence of a marker.
QString checkBoxStyle(const ThemePalette &p)
{
    return QStringLiteral("QCheckBox { color: transparent; spacing: 0px; max-width: 22px; }"
                          "QCheckBox::indicator { width: 18px; height: 18px; border-radius: 4px; "
                          "border: 1px solid %1; background: %2; }"
                          "QCheckBox::indicator:hover { border-color: %3; }"
                          "QCheckBox::indicator:checked { background: %3; border-color: %3; }")
        .arg(QLatin1String(p.border), QLatin1String(p.surfaceHighlight), QLatin1String(p.accent));
}

// Returns the card and hands its layout back through body, with the heading already in it, so
// callers append their rows below. body must not be null. The card has no parent yet: adding it to
// the column's layout gives it one, and until then the caller owns it.
QWidget *makeCard(const QString &name, QVBoxLayout **body)
{
    const ThemePalette p;
    auto *card = new QWidget;
    card->setObjectName(QStringLiteral("settingsCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    // The id selector keeps the border and the fill to the card itself; a bare rule would pass
    // them on to the labels and fields inside. As the card's own sheet it also wins over the
    // transparent background set on the scrolled content.
    card->setStyleSheet(QStringLiteral("#settingsCard { background: %1; border: 1px solid %2;                 "
                                       "border-radius: 12px; }")
                            .arg(QLatin1String(p.surfaceRaised), QLatin1String(p.borderSubtle)));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(14);
    // Upper case is applied after translation, so translators deal with the normal spelling:
    // "Recording" becomes "RECORDING".
    auto *header = new QLabel(name.toUpper());
    header->setStyleSheet(QStringLiteral("font-size: 11px; font-weight: 700; letter-spacing: 1.2px; color: %1; "
                                         "background: transparent; border: none; padding: 0 0 6px 2px;")
                              .arg(QLatin1String(p.textMuted)));
    layout->addWidget(header);
    *body = layout;
    return card;
}

} // namespace

SettingsDialog::SettingsDialog(QWidget *parent)
    : QWidget(parent)
{
    // Without it a plain widget subclass never paints its sheet's background.
    setAttribute(Qt::WA_StyledBackground);
    setupUi();
    // In a style sheet Qt writes the :: of a namespaced class name as --. The selector names this
    // class, so the background goes to the page and not to its children; the scrolled content is
    // transparent and lets it show through.
    setStyleSheet(QStringLiteral("velmarinth--SettingsDialog { background-color: %1; }")
                      .arg(QLatin1String(ThemePalette().background)));
}

SettingsDialog::~SettingsDialog() = default;

// Reads the widgets as they stand at the call, so it includes edits that Apply has not sent yet.
// The name is trimmed: "  Desk  " gives "Desk", and a field of spaces gives an empty name, which
// the receiver of the record has to expect.
AppSettings SettingsDialog::currentSettings() const
{
    AppSettings settings;
    settings.receiverName = m_nameEdit->text().trimmed();
    settings.requirePin = m_pinCheck->isChecked();
    // The sessions folder is the sidebar's; the usage-data state travels by
    // analyticsToggleChanged alone. Both keep the record's defaults.
    return settings;
}

// Joins the site address and a path, which must begin with a slash.
void SettingsDialog::openSitePage(const QString &path)
{
    QString base = SettingsStore::instance().webSiteUrl();
    // Drops the trailing slashes so that the joined address has just one: a base ending in "//" is
    // cut twice before "/help" is added. An empty base ends the loop at once.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QDesktopServices::openUrl(QUrl(base + path));
}

// Builds from top to bottom: scroll area, title, helper lambdas, cards, buttons, version line. Two
// of the helpers capture locals by reference and must not outlive this call; the click handlers
// capture just this.
void SettingsDialog::setupUi()
{
    const ThemePalette p;
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea;
    // Lets the content follow the width of the view, which makes the wrapped descriptions reflow;
    // the view scrolls when the page is taller than the window.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);
    auto *content = new QWidget;
    // This applies to the widgets inside as well, so the page colour shows between the cards.
    // Widgets that need a fill set it in a sheet of their own.
    content->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);
    scroll->setWidget(content);

    auto *title = new QLabel(tr("Settings"));
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700; color: %1; background: transparent; "
                                        "border: none; padding-bottom: 4px;")
                             .arg(QLatin1String(p.textPrimary)));
    column->addWidget(title);

    // Takes source texts, not translated ones: callers mark them with QT_TR_NOOP so that the
    // translation tools find them, and the lookup happens here. The context string must stay equal
    // to the class's full name, or the lookup finds nothing and the source text is shown.
    const auto textBlock = [&p](const char *titleText, const char *description) {
        auto *block = new QVBoxLayout;
        block->setContentsMargins(0, 0, 0, 0);
        block->setSpacing(2);
        auto *heading = new QLabel(QCoreApplication::translate("velmarinth::SettingsDialog", titleText));
        heading->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 500; color: %1; background: transparent;")
                                   .arg(QLatin1String(p.textPrimary)));
        block->addWidget(heading);
        const QString text = QCoreApplication::translate("velmarinth::SettingsDialog", description);
        // A row without a description gets no second label, so no blank line is left under the
        // heading.
        if (!text.isEmpty()) {
            auto *detail = new QLabel(text);
            detail->setWordWrap(true);
            detail->setStyleSheet(QStringLiteral("font-size: 12px; color: %1; background: transparent;")
                                      .arg(QLatin1String(p.textMuted)));
            block->addWidget(detail);
        }
        return block;
    };
    // The text takes the spare width (stretch 1) and the control keeps its own size (stretch 0) at
    // the right, centred on the height of the text.
    const auto settingRow = [&textBlock](const char *titleText, const char *description, QWidget *control) {
        auto *row = new QHBoxLayout;
        row->setSpacing(12);
        row->addLayout(textBlock(titleText, description), 1);
        row->addWidget(control, 0, Qt::AlignVCenter);
        return row;
    };
    // The accessible name gives screen readers something to read for a control whose visible
    // wording is a separate label, such as the quality list.
    const auto interactive = [](QWidget *w, const QString &name) {
        w->setCursor(Qt::PointingHandCursor);
        w->setAccessibleName(name);
        w->setToolTip(name);
    };
    const QString boxStyle = checkBoxStyle(p);
    const SettingsStore &store = SettingsStore::instance();

    // AirPlay receiver.
    QVBoxLayout *card = nullptr;
    // makeCard points card at the new card's layout, and the later sections reuse the same
    // variable. A row must be added before the next makeCard call, or it lands in the wrong card.
    column->addWidget(makeCard(tr("AirPlay receiver"), &card));
    auto *nameColumn = new QVBoxLayout;
    nameColumn->setSpacing(6);
    nameColumn->addLayout(
        textBlock(QT_TR_NOOP("Receiver name"), QT_TR_NOOP("The name iPhones see when they discover Velmarinth over AirPlay.")));
    m_nameEdit = new QLineEdit(store.receiverName());
    m_nameEdit->setObjectName(QStringLiteral("receiverNameEdit"));
    m_nameEdit->setFixedHeight(44);
    m_nameEdit->setAccessibleName(tr("Receiver name"));
    m_nameEdit->setToolTip(tr("Receiver name"));
    // On focus the border grows from 1 to 2 px and the side padding shrinks from 12 to 11, so the
    // text stays 13 px from the edge and does not jump.
    m_nameEdit->setStyleSheet(QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 8px; "
                                             "padding: 0 12px; font-size: 14px; color: %3; }"
                                             "QLineEdit:focus { border: 2px solid %4; padding: 0 11px; }")
                                  .arg(QLatin1String(p.surfaceRaised), QLatin1String(p.border),
                                       QLatin1String(p.textPrimary), QLatin1String(p.accent)));
    nameColumn->addWidget(m_nameEdit);
    card->addLayout(nameColumn);
    m_pinCheck = new QCheckBox(tr("Require PIN for pairing"));
    m_pinCheck->setObjectName(QStringLiteral("pinCheck"));
    m_pinCheck->setStyleSheet(boxStyle);
    m_pinCheck->setChecked(store.requirePin());
    interactive(m_pinCheck, tr("Require PIN for pairing"));
    card->addLayout(settingRow(QT_TR_NOOP("Require PIN for pairing"),
                               QT_TR_NOOP("Show a 4-digit PIN on screen that the iPhone must enter before mirroring starts."),
                               m_pinCheck));

    // Recording.
    column->addWidget(makeCard(tr("Recording"), &card));
    m_qualityCombo = new QComboBox;
    m_qualityCombo->setObjectName(QStringLiteral("qualityCombo"));
    m_qualityCombo->addItems({QStringLiteral("720p"), QStringLiteral("1080p"), QStringLiteral("4K")});
    // A fixed start value, not one from the store. The text has to match one of the entries added
    // above; otherwise the first entry stays selected.
    m_qualityCombo->setCurrentText(QStringLiteral("1080p"));
    m_qualityCombo->setFixedHeight(36);
    interactive(m_qualityCombo, tr("Quality"));
    m_qualityCombo->setStyleSheet(
        QStringLiteral("QComboBox { background: %1; border: 1px solid %2; border-radius: 8px; padding: 0 12px; "
                       "font-size: 14px; color: %3; min-width: 140px; }"
                       "QComboBox::drop-down { border: none; }"
                       "QComboBox QAbstractItemView { background: %1; color: %3; border: 1px solid %2; "
                       "selection-background-color: %4; }")
            .arg(QLatin1String(p.surfaceRaised), QLatin1String(p.border), QLatin1String(p.textPrimary),
                 QLatin1String(p.accent)));
    card->addLayout(settingRow(QT_TR_NOOP("Quality"),
                               QT_TR_NOOP("Higher quality looks crisper but uses more disk space and CPU during encoding."),
                               m_qualityCombo));

    // AI.
    column->addWidget(makeCard(tr("AI"), &card));
    m_aiCheck = new QCheckBox(tr("Enable AI features"));
    m_aiCheck->setObjectName(QStringLiteral("aiCheck"));
    m_aiCheck->setStyleSheet(boxStyle);
    m_aiCheck->setChecked(true);
    interactive(m_aiCheck, tr("Enable AI features"));
    {
        auto *row = new QHBoxLayout;
        row->setSpacing(12);
        auto *block = textBlock(QT_TR_NOOP("Enable AI features"), "");
        // This row is put together by hand and not by settingRow, because its text has a marker to
        // fill in: the shown sentence says "Ctrl+drag". settingRow translates a fixed string and
        // has no place for the argument.
        auto *detail = new QLabel(tr("Right-click the video, %1+drag to copy text, and the Create panel all need "
                                     "this. Each AI action costs 1 token.")
                                      .arg(QStringLiteral("Ctrl")));
        detail->setWordWrap(true);
        detail->setStyleSheet(QStringLiteral("font-size: 12px; color: %1; background: transparent;")
                                  .arg(QLatin1String(p.textMuted)));
        block->addWidget(detail);
        row->addLayout(block, 1);
        row->addWidget(m_aiCheck, 0, Qt::AlignVCenter);
        card->addLayout(row);
    }

    // Privacy.
    column->addWidget(makeCard(tr("Privacy"), &card));
    m_analyticsCheck = new QCheckBox(tr("Help improve Velmarinth by sharing usage data"));
    m_analyticsCheck->setObjectName(QStringLiteral("analyticsCheck"));
    m_analyticsCheck->setStyleSheet(boxStyle);
    m_analyticsCheck->setChecked(store.analyticsEnabled());
    interactive(m_analyticsCheck, tr("Help improve Velmarinth by sharing usage data"));
    // Connected after setChecked, so showing the stored value does not report a change. A click is
    // passed on at once, and Cancel does not take it back.
    connect(m_analyticsCheck, &QCheckBox::toggled, this, &SettingsDialog::analyticsToggleChanged);
    card->addLayout(settingRow(
        QT_TR_NOOP("Help improve Velmarinth by sharing usage data"),
        QT_TR_NOOP("We collect how you use the app — never your recordings or what's on your screen. If you're signed "
                   "in, it's linked to your account. You can turn this off anytime."),
        m_analyticsCheck));
    auto *collect = new QPushButton(tr("What we collect"));
    collect->setObjectName(QStringLiteral("whatWeCollectButton"));
    collect->setFlat(true);
    interactive(collect, tr("What we collect"));
    collect->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-size: 13px; font-weight: 500; background: "
                                          "transparent; border: none; padding: 0; text-align: left; }"
                                          "QPushButton:hover { color: %2; }")
                               .arg(QLatin1String(p.accent), QLatin1String(p.accentHover)));
    // The address is read from the store at the click, not when the page is built, so a changed
    // address takes effect without a new page.
    connect(collect, &QPushButton::clicked, this, [this] { openSitePage(QStringLiteral("/help/analytics-privacy")); });
    card->addWidget(collect, 0, Qt::AlignLeft);

    // Help.
    column->addWidget(makeCard(tr("Help"), &card));
    auto *knowledge = new QPushButton(tr("Open knowledge base"));
    knowledge->setObjectName(QStringLiteral("knowledgeBaseButton"));
    knowledge->setFixedHeight(44);
    interactive(knowledge, tr("Open knowledge base"));
    knowledge->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; font-size: 14px; "
                                            "font-weight: 500; border: 1px solid %2; border-radius: 8px; "
                                            "padding: 0 16px; }QPushButton:hover { background: %3; }")
                                 .arg(QLatin1String(p.textPrimary), QLatin1String(p.border),
                                      QLatin1String(p.surfaceHover)));
    connect(knowledge, &QPushButton::clicked, this, [this] { openSitePage(QStringLiteral("/help")); });
    card->addLayout(settingRow(
        QT_TR_NOOP("Knowledge base"),
        QT_TR_NOOP("Browse help articles, tutorials, and troubleshooting tips on the Velmarinth website."), knowledge));

    // Takes up spare height, so the buttons and the version line sit at the bottom when the window
    // is taller than the cards.
    column->addStretch(1);
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_cancelButton = new QPushButton(tr("Cancel"));
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    m_cancelButton->setFixedHeight(44);
    interactive(m_cancelButton, tr("Cancel"));
    m_cancelButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; font-size: 14px; "
                                                 "font-weight: 500; border: 1px solid %2; border-radius: 8px; "
                                                 "padding: 0 20px; }QPushButton:hover { background: %3; }")
                                      .arg(QLatin1String(p.textPrimary), QLatin1String(p.border),
                                           QLatin1String(p.surfaceHover)));
    // A signal wired to a signal; the button's checked argument is dropped. The edits remain in
    // the widgets, so an owner that shows the same page again still finds them there.
    connect(m_cancelButton, &QPushButton::clicked, this, &SettingsDialog::cancelled);
    buttons->addWidget(m_cancelButton);
    m_applyButton = new QPushButton(tr("Apply"));
    m_applyButton->setObjectName(QStringLiteral("applyButton"));
    m_applyButton->setFixedHeight(44);
    interactive(m_applyButton, tr("Apply"));
    m_applyButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; "
                                                "border-radius: 8px; padding: 0 22px; font-size: 14px; "
                                                "font-weight: 600; }QPushButton:hover { background: %3; }")
                                     .arg(QLatin1String(p.accent), QLatin1String(p.textPrimary),
                                          QLatin1String(p.accentHover)));
    // The record is gathered at the click and not earlier, so it holds the latest edits.
    connect(m_applyButton, &QPushButton::clicked, this, [this] { emit applied(currentSettings()); });
    buttons->addWidget(m_applyButton);
    column->addLayout(buttons);

    // The version is read once, so the application must have it set before the page is built.
    auto *version = new QLabel(tr("Velmarinth %1").arg(QCoreApplication::applicationVersion()));
    version->setObjectName(QStringLiteral("versionLabel"));
    version->setAlignment(Qt::AlignCenter);
    version->setStyleSheet(QStringLiteral("font-size: 11px; color: %1; background: transparent;")
                               .arg(QLatin1String(p.textMuted)));
    column->addWidget(version);
}

} // namespace velmarinth
