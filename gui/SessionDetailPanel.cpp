/*
 * Shows one recording item as a large picture with an annotation layer on top, and keeps an editor
 * holding the item's note. Showing an item with a new key first flushes and removes the previous
 * editor, then draws the picture and builds a fresh editor. Edits reach the owner through signals
 * after a typing pause, on focus loss, or when the item or the panel goes away. The owner may
 * refuse a save from inside the signal handler. AI drafts enter the same editor and leave by the
 * same save path. Drawing also records where the picture landed, which positions the annotation
 * layer.
 */
#include "gui/SessionDetailPanel.h"

#include "foundation/ThemePalette.h"
#include "gui/SnapshotAnnotator.h"
#include "gui/stagekit/StageIcons.h"
#include "recording/archive/RecapItem.h"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLayoutItem>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace velmarinth {

namespace {

// Serves as the panel's background, in both its style sheet and its palette, and as the background
// of the note editor.
const char *const kPlate = "#131419";
// Hours carry no leading zero, so five past three in the afternoon reads "3:05 PM".
const char *const kTimeFormat = "h:mm AP";

// Runs its function whenever the watched widget loses focus; the event
// still reaches the widget.
class FocusOutFilter : public QObject {
public:
    FocusOutFilter(std::function<void()> onFocusOut, QObject *parent)
        : QObject(parent), m_onFocusOut(std::move(onFocusOut))
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The filter runs before the widget handles the event, so the callback sees the widget as
        // it was before it reacted to losing focus. The base class returns false, which lets the
        // event carry on.
        if (event->type() == QEvent::FocusOut && m_onFocusOut)
            m_onFocusOut();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_onFocusOut;
};

// The same label is restyled as its state changes, for example green after a save and red after a
// refusal, so the colour and size are parameters rather than fixed in the constructor.
QString statusStyle(const char *colour, int pixelSize)
{
    return QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; }")
        .arg(QLatin1String(colour))
        .arg(pixelSize);
}

// Uses the icon only as a stencil: its transparency is kept while its colour is replaced by green.
QPixmap tintedCheck(qreal dpr)
{
    ensureStageIconResources();
    const QSize logical(12, 12);
    const QPixmap icon = QIcon(QStringLiteral(":/icons/stage/check.svg")).pixmap(logical, dpr);
    QPixmap tinted(icon.size());
    // The ratio is read back from the icon because QIcon may return a pixmap with a different
    // ratio from the one asked for.
    tinted.setDevicePixelRatio(icon.devicePixelRatio());
    tinted.fill(Qt::transparent);
    QPainter painter(&tinted);
    painter.drawPixmap(0, 0, icon);
    // SourceIn keeps the new colour only where the icon has already painted something. The fill
    // rectangle is in device pixels while the painter works in logical ones, so at ratio 2 a 24 by
    // 24 fill covers the 12 by 12 icon and the excess is cut off.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(tinted.rect(), QColor(QStringLiteral("#2ECC6A")));
    return tinted;
}

// Deletes every item of layout, its widgets later (they may be on the
// call stack), its nested layouts at once.
void clearLayout(QLayout *layout)
{
    // takeAt hands ownership of the item to the caller, hence the delete at the end of the loop.
    // The outer layout itself survives, empty and ready to be filled again.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        // Deleting a layout does not delete the widgets it arranges, so a nested layout has to be
        // emptied before its item is deleted.
        if (QLayout *nested = item->layout())
            clearLayout(nested);
        delete item;
    }
}

} // namespace

SessionDetailPanel::SessionDetailPanel(QWidget *parent) : QWidget(parent)
{
    const ThemePalette palette;
    setObjectName(QStringLiteral("sessionDetailPanel"));
    // Keyboard stepping and Escape are handled by the panel itself, so it must be able to take the
    // focus by Tab and by click.
    setFocusPolicy(Qt::StrongFocus);
    // A plain QWidget subclass does not paint a style sheet background unless this attribute is
    // set.
    setAttribute(Qt::WA_StyledBackground);
    setAutoFillBackground(true);
    setStyleSheet(QStringLiteral("#sessionDetailPanel { background: %1; }").arg(QLatin1String(kPlate)));
    QPalette pal = this->palette();
    pal.setBrush(QPalette::All, QPalette::Window, QColor(QLatin1String(kPlate)));
    setPalette(pal);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 16, 20, 18);
    outer->setSpacing(12);

    auto *header = new QWidget(this);
    auto *headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(12);

    auto *titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(6);
    m_kindBadge = new QLabel(header);
    m_kindBadge->setTextFormat(Qt::PlainText);
    m_kindBadge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; font-size: %3px;   font-weight: 600; "
                                              "padding: 3px 10px; border-radius: %4px; }")
                                   .arg(QLatin1String(palette.accent), QLatin1String(palette.surfaceHighlight))
                                   .arg(12)
                                   .arg(4));
    // Titles come from AI replies and from session folders someone sent.
    m_title = new QLabel(header);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: 600;   background: transparent; }")
                               .arg(QLatin1String(palette.textPrimary))
                               .arg(20));
    m_time = new QLabel(header);
    m_time->setTextFormat(Qt::PlainText);
    m_time->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; }")
                              .arg(QLatin1String(palette.textSecondary))
                              .arg(14));
    m_closeButton = new QPushButton(QStringLiteral("\u2715"), header);
    m_closeButton->setObjectName(QStringLiteral("detailCloseBtn"));
    m_closeButton->setCursor(Qt::PointingHandCursor);
    m_closeButton->setToolTip(QStringLiteral("Close detail view"));
    m_closeButton->setFixedSize(44, 44);
    m_closeButton->setStyleSheet(QStringLiteral("QPushButton#detailCloseBtn { color: %1; background: transparent;   border: none; "
                                                "font-size: %2px; }QPushButton#detailCloseBtn:hover { color: %3; }"
                                                "QPushButton#detailCloseBtn:focus { border: %4px solid %5;   border-radius: %6px; }")
                                     .arg(QLatin1String(palette.textSecondary))
                                     .arg(20)
                                     .arg(QLatin1String(palette.textPrimary))
                                     .arg(3)
                                     .arg(QLatin1String(palette.accent))
                                     .arg(8));
    connect(m_closeButton, &QPushButton::clicked, this, &SessionDetailPanel::closeRequested);
    titleRow->addWidget(m_kindBadge);
    titleRow->addWidget(m_title);
    titleRow->addStretch(1);
    titleRow->addWidget(m_time);
    titleRow->addWidget(m_closeButton);
    headerLayout->addLayout(titleRow);

    auto *navRow = new QHBoxLayout;
    navRow->setContentsMargins(0, 0, 0, 0);
    navRow->setSpacing(6);
    // The arrows in the tool tips stand for the Alt+Left and Alt+Right combinations that
    // keyPressEvent answers.
    m_prevButton = makeNavButton(QStringLiteral("\u2039 Prev"), QStringLiteral("Previous snapshot"),
                                 QStringLiteral("Show the previous snapshot.  \u2325\u2190"));
    m_nextButton = makeNavButton(QStringLiteral("Next \u203A"), QStringLiteral("Next snapshot"),
                                 QStringLiteral("Show the next snapshot.  \u2325\u2192"));
    m_prevButton->setParent(header);
    m_nextButton->setParent(header);
    connect(m_prevButton, &QPushButton::clicked, this, &SessionDetailPanel::prevSnapshotRequested);
    connect(m_nextButton, &QPushButton::clicked, this, &SessionDetailPanel::nextSnapshotRequested);
    navRow->addWidget(m_prevButton);
    navRow->addWidget(m_nextButton);
    navRow->addStretch(1);
    headerLayout->addLayout(navRow);

    // The header keeps its texts and button states for the owner to read,
    // but the stage page shows its own slide header instead.
    outer->addWidget(header);
    header->hide();
    m_prevButton->hide();
    m_nextButton->hide();

    m_frameView = new QLabel(this);
    m_frameView->setObjectName(QStringLiteral("detailFrameView"));
    m_frameView->setAlignment(Qt::AlignCenter);
    // Together with the stretch factor given to the layout below, this lets the picture take the
    // spare height and never less than 360.
    m_frameView->setMinimumHeight(360);
    m_frameView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_frameView->setStyleSheet(QStringLiteral("QLabel#detailFrameView { background: transparent; }"));
    outer->addWidget(m_frameView, 1);

    m_tokenLabel = new QLabel(this);
    m_tokenLabel->setObjectName(QStringLiteral("detailTokenLabel"));
    m_tokenLabel->setTextFormat(Qt::PlainText);
    m_tokenLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_tokenLabel->setStyleSheet(statusStyle(palette.textSecondary, 12));
    m_tokenLabel->hide();
    outer->addWidget(m_tokenLabel);

    // The annotator is deliberately not added to the layout: it has to cover the frame view
    // instead of sitting beside it, so layoutAnnotator copies the geometry by hand.
    m_annotator = new SnapshotAnnotator(this);
    m_annotator->raise();

    m_writeUpContainer = new QWidget(this);
    m_writeUpContainer->setObjectName(QStringLiteral("detailWriteUp"));
    m_writeUpLayout = new QVBoxLayout(m_writeUpContainer);
    m_writeUpLayout->setContentsMargins(0, 0, 0, 0);
    m_writeUpLayout->setSpacing(6);
    outer->addWidget(m_writeUpContainer);
    // The inspector carries the write-up the user types; this block keeps
    // the snapshot's stored text and the AI's result for saving.
    m_writeUpContainer->hide();
}

SessionDetailPanel::~SessionDetailPanel()
{
    // A write-up still waiting for its timer is reported before the panel goes.
    if (m_flush) {
        // The child widgets are still alive here, because the QWidget base destructor deletes them
        // afterwards, so the flush can still read the editor. The member is emptied first so that
        // nothing reached from the flush can start it a second time.
        const std::function<void()> flush = std::move(m_flush);
        m_flush = nullptr;
        flush();
    }
}

// Builds a button owned by the panel; the constructor then moves it into the header. The focus
// style trades padding for border so the text does not shift: 1 px border plus 12 px padding
// equals 3 px border plus 10 px padding.
QPushButton *SessionDetailPanel::makeNavButton(const QString &text, const QString &accessibleName, const QString &toolTip)
{
    const ThemePalette palette;
    auto *button = new QPushButton(text, this);
    button->setObjectName(QStringLiteral("detailNavBtn"));
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setAccessibleName(accessibleName);
    button->setToolTip(toolTip);
    button->setFixedHeight(28);
    button->setStyleSheet(QStringLiteral("QPushButton#detailNavBtn { color: %1; background: transparent;   border: 1px solid %2; "
                                         "border-radius: %3px; padding: 0 12px;   font-size: %4px; font-weight: 600; }"
                                         "QPushButton#detailNavBtn:hover { color: %5; border-color: %5; }"
                                         "QPushButton#detailNavBtn:focus { border: %6px solid %7; padding: 0 %9px; }"
                                         "QPushButton#detailNavBtn:disabled { color: %8;   border-color: %2; }")
                              .arg(QLatin1String(palette.textSecondary), QLatin1String(palette.borderSubtle))
                              .arg(4)
                              .arg(14)
                              .arg(QLatin1String(palette.accent))
                              .arg(3)
                              .arg(QLatin1String(palette.accent), QLatin1String(palette.textMuted))
                              .arg(10));
    return button;
}

QTextEdit *SessionDetailPanel::editor() const
{
    return m_editor.data();
}

SnapshotAnnotatorInterface *SessionDetailPanel::snapshotAnnotator()
{
    return m_annotator;
}

// Maps the stored type to a translated label. The match is case-sensitive, and an unknown or empty
// type falls back to "Snapshot".
QString SessionDetailPanel::kindLabel(const QString &type)
{
    if (type == QLatin1String("pin"))
        return tr("Pin");
    if (type == QLatin1String("zoom"))
        return tr("Zoom");
    if (type == QLatin1String("spotlight"))
        return tr("Spotlight");
    if (type == QLatin1String("annotation"))
        return tr("Annotation");
    if (type == QLatin1String("scene"))
        return tr("Scene");
    if (type == QLatin1String("click"))
        return tr("Click");
    return tr("Snapshot");
}

// ---- showing an item -----------------------------------------------------------

void SessionDetailPanel::showSnapshot(const recording::RecapItem &item)
{
    // An empty key never counts as the same snapshot, so an item without a path goes through the
    // full rebuild. On this short path a changed title, time or stored note in the item is not
    // picked up.
    if (!m_itemKey.isEmpty() && item.path == m_itemKey && m_editor) {
        // The same snapshot again (its picture or marks changed): the
        // write-up being edited stays as it is.
        m_image = item.image;
        m_zoomRect = item.zoomRect;
        m_itemType = item.type;
        renderFrame();
        m_annotator->setMarks(item.marks);
        show();
        raise();
        return;
    }

    // This has to run before m_itemKey changes. The flush inside reports the old text, and a
    // refusal from the owner is accepted only while m_itemKey still names the old item.
    teardownEditor();
    m_itemKey = item.path;
    m_image = item.image;
    m_zoomRect = item.zoomRect;
    m_itemType = item.type;
    renderFrame();
    m_annotator->setMarks(item.marks);

    const QString kind = kindLabel(item.type);
    m_kindBadge->setText(kind);
    QString title = item.title;
    // An untitled pin with number 3 becomes "Pin 3"; without a positive number it is just "Pin",
    // and other types use their kind label.
    if (title.isEmpty())
        title = item.type == QLatin1String("pin") && item.pinNumber > 0 ? tr("Pin %1").arg(item.pinNumber) : kind;
    m_title->setText(title);
    const QString time = item.timestamp.isValid() ? item.timestamp.toString(QLatin1String(kTimeFormat)) : QString();
    m_time->setText(time);
    // The two-argument arg() fills both places in a single pass, so a title that happens to
    // contain "%2" is left as it is.
    const QString caption = time.isEmpty() ? title : QStringLiteral("%1, %2").arg(title, time);
    setAccessibleName(tr("Snapshot \u2014 editing %1").arg(caption));
    setAccessibleDescription(
        tr("Write-up editor for this snapshot. Press Tab to reach the text box, or click it to start typing."));

    // The save callbacks made in here copy m_itemKey, so it must already hold the new item's key.
    buildWriteUp(item, caption);

    show();
    raise();
    // The focus is requested from the event loop, after the current event has been dealt with.
    // Passing the panel as context drops the call if the panel is destroyed first.
    QTimer::singleShot(0, this, [this] { setFocus(Qt::OtherFocusReason); });
}

// Fills the write-up layout, which teardownEditor must have emptied beforehand, and wires up the
// three ways a note gets saved: the typing timer, loss of focus, and m_flush for leaving the item.
// The note is loaded before textChanged is connected, so loading it does not count as an edit.
void SessionDetailPanel::buildWriteUp(const recording::RecapItem &item, const QString &caption)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto *heading = new QLabel(tr("WRITE-UP"), m_writeUpContainer);
    heading->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: 800;   letter-spacing: 1.2px; "
                                          "background: transparent; }")
                               .arg(QStringLiteral("#C9CDD8"))
                               .arg(11));
    heading->setAlignment(Qt::AlignVCenter);
    row->addWidget(heading);
    m_checkIcon = new QLabel(m_writeUpContainer);
    m_checkIcon->setPixmap(tintedCheck(devicePixelRatioF()));
    m_checkIcon->setStyleSheet(QStringLiteral("QLabel { background: transparent; }"));
    m_checkIcon->setAlignment(Qt::AlignVCenter);
    m_checkIcon->hide();
    row->addWidget(m_checkIcon);
    m_savedLabel = new QLabel(m_writeUpContainer);
    m_savedLabel->setObjectName(QStringLiteral("kfWriteUpSavedLabel"));
    m_savedLabel->setStyleSheet(statusStyle("#2ECC6A", 11));
    m_savedLabel->setAlignment(Qt::AlignVCenter);
    row->addWidget(m_savedLabel);
    row->addStretch(1);
    m_writeUpLayout->addLayout(row);

    m_aiStatus = new QLabel(m_writeUpContainer);
    m_aiStatus->setObjectName(QStringLiteral("kfWriteUpAiStatus"));
    m_aiStatus->setWordWrap(true);
    m_aiStatus->setTextFormat(Qt::PlainText);
    m_aiStatus->setStyleSheet(statusStyle("#9A9EA8", 11));
    QSizePolicy keep = m_aiStatus->sizePolicy();
    // The line keeps its space while hidden, so the editor below does not jump when an AI status
    // appears or goes away.
    keep.setRetainSizeWhenHidden(true);
    m_aiStatus->setSizePolicy(keep);
    m_aiStatus->setText(QStringLiteral(" "));
    m_aiStatus->hide();
    m_writeUpLayout->addWidget(m_aiStatus);

    auto *editor = new QTextEdit(m_writeUpContainer);
    editor->setObjectName(QStringLiteral("kfWriteUpEditor"));
    editor->setAcceptRichText(true);
    // Notes may be stored as HTML or as plain text. Plain text must not go through setHtml, which
    // would collapse its line breaks and treat characters such as "<" as markup.
    if (looksLikeRichText(item.userNote))
        editor->setHtml(item.userNote);
    else
        editor->setPlainText(item.userNote);
    // What a save compares against is the editor's own reading of the
    // stored note: a note that only went through the editor's HTML is no
    // change, so opening and leaving a snapshot never rewrites its write-up.
    editor->setProperty("savedNote", item.userNote);
    // Must be taken after the note is loaded, since saveNote compares later readings of the editor
    // against this one to decide whether anything changed.
    editor->setProperty("savedContent", contentKey(editor));
    // While this flag is true, text changes do not start the typing timer. It lives on the editor,
    // so a new item starts with it off.
    editor->setProperty("aiStreaming", false);
    editor->setPlaceholderText(tr("What happens in this snapshot? Type it, or let AI write it."));
    editor->setAccessibleName(tr("Write-up for %1").arg(caption));
    editor->setFixedHeight(104);
    editor->setStyleSheet(QStringLiteral("QTextEdit { background: %1; color: %2;   border: 1px solid %3; border-radius: %4px;   "
                                         "font-size: %5px; padding: 8px; }QTextEdit:focus { border: %6px solid %7; }")
                              .arg(QLatin1String(kPlate), QStringLiteral("#F4F5F8"), QStringLiteral("#2B2D34"))
                              .arg(10)
                              .arg(12)
                              .arg(2)
                              .arg(QStringLiteral("#7C6CF5")));
    m_writeUpLayout->addWidget(editor);
    m_editor = editor;

    // A stored note can be HTML with no visible text, so emptiness is judged on its plain text. A
    // note that was already there shows "Auto-saved" without a time, because the time is known
    // only for saves made in this panel.
    if (!richTextToPlain(item.userNote).trimmed().isEmpty()) {
        m_savedLabel->setText(tr("Auto-saved"));
        m_savedLabel->show();
        m_checkIcon->show();
    } else {
        m_savedLabel->clear();
        m_savedLabel->hide();
        m_checkIcon->hide();
    }

    // The timer belongs to the editor and dies with it. Each change restarts it, so changes at 0,
    // 400 and 900 ms lead to a single save at about 1900 ms.
    auto *timer = new QTimer(editor);
    timer->setSingleShot(true);
    timer->setInterval(1000);
    m_autoSave = timer;
    // The key is copied so that text is reported under the snapshot it was typed for, even if
    // m_itemKey has moved on by the time a callback runs.
    const QString key = m_itemKey;
    const QPointer<QTextEdit> guarded(editor);
    // Checking the guarded pointer first also covers the raw timer pointer, since the timer is the
    // editor's child. The comparison with m_editor ignores an editor that has been torn down but
    // still waits for its deferred deletion, which may yet lose focus.
    const auto save = [this, key, guarded, timer] {
        if (!guarded)
            return;
        // This save covers the pending change, so letting the timer run on would only repeat it.
        timer->stop();
        if (guarded == m_editor)
            saveNote(key);
    };
    m_flush = save;
    editor->installEventFilter(new FocusOutFilter(save, editor));
    connect(editor, &QTextEdit::textChanged, timer, [editor, timer] {
        if (!editor->property("aiStreaming").toBool())
            timer->start();
    });
    connect(timer, &QTimer::timeout, this, [this, key, guarded] {
        if (guarded && guarded == m_editor)
            saveNote(key);
    });
}

QString SessionDetailPanel::noteOf(const QTextEdit *editor)
{
    // toHtml returns a full page of markup even for an empty document, so emptiness has to be
    // tested on the plain text.
    if (editor->toPlainText().trimmed().isEmpty())
        return QString();
    return editor->toHtml();
}

// Both sides of the change test come from this method: buildWriteUp stores the first reading and
// saveNote compares later ones with it. It works on a clone so that resetting the font does not
// touch the document being edited; the clone has no parent, hence the unique_ptr.
QString SessionDetailPanel::contentKey(const QTextEdit *editor)
{
    if (editor->toPlainText().trimmed().isEmpty())
        return QString();
    // The editor's HTML also carries the document's default font, which
    // follows the editor's style sheet and changes when the editor is
    // polished or shown; the text and its own formatting are what count.
    const std::unique_ptr<QTextDocument> copy(editor->document()->clone());
    copy->setDefaultFont(QFont());
    return copy->toHtml();
}

// Hands the note to the owner if it differs from the last saved content, then shows the outcome.
// The handshake is synchronous: the owner's handler may call reportWriteUpNotSaved during the
// emit, and the refusal is read right after it. A refused save puts the old markers back, so the
// text still counts as changed.
void SessionDetailPanel::saveNote(const QString &key)
{
    if (!m_editor)
        return;
    const QString note = noteOf(m_editor);
    const QString content = contentKey(m_editor);
    if (content == m_editor->property("savedContent").toString()) {
        // Nothing is emitted for unchanged text, but a note that is not empty still gets its
        // "Auto-saved" time refreshed. An unchanged empty note leaves the status line alone.
        if (!note.isEmpty())
            showAutoSaved();
        return;
    }
    // A handler of the signals below may move to another snapshot and tear this editor down, so it
    // is tracked by its own guarded pointer and checked again before the markers are restored.
    const QPointer<QTextEdit> editor(m_editor);
    const QVariant previousNote = editor->property("savedNote");
    const QVariant previousContent = editor->property("savedContent");
    // The text is marked as saved before the signal goes out. If a handler causes a nested save,
    // for example by taking the focus away, that save finds no difference and does not report the
    // note twice.
    editor->setProperty("savedNote", note);
    editor->setProperty("savedContent", content);
    // The preview is read now because the editor may be gone once the first signal returns.
    const QString preview = editor->toPlainText().trimmed();
    // A refusal left over from outside a save must not be taken for an answer to this one.
    m_saveRefusal.clear();
    emit snapshotWriteUpEdited(key, note);
    const QString refusal = std::exchange(m_saveRefusal, QString());
    // The preview goes out even when the save was refused, so previews follow the text in the
    // editor and not what was stored.
    emit notePreviewChanged(key, preview);
    if (!refusal.isEmpty()) {
        // Still unsaved: the next change or the way out hands it over again.
        if (editor) {
            editor->setProperty("savedNote", previousNote);
            editor->setProperty("savedContent", previousContent);
        }
        if (m_savedLabel) {
            m_savedLabel->setStyleSheet(statusStyle("#FF8A80", 11));
            m_savedLabel->setText(tr("Not saved: %1").arg(refusal));
            m_savedLabel->show();
        }
        if (m_checkIcon)
            m_checkIcon->hide();
        return;
    }
    showAutoSaved();
}

void SessionDetailPanel::reportWriteUpNotSaved(const QString &key, const QString &message)
{
    // Only a call made while saveNote is emitting has an effect, because saveNote clears the value
    // just before and takes it just after. An empty message is replaced, since an empty
    // m_saveRefusal means the save succeeded.
    if (key == m_itemKey)
        m_saveRefusal = message.isEmpty() ? tr("the write-up could not be written") : message;
}

QString SessionDetailPanel::writeUpStatusText() const
{
    // isHidden looks at the label's own state. isVisible would also depend on the container, which
    // the constructor hides, and would give false even when there is a status to report.
    return m_savedLabel && !m_savedLabel->isHidden() ? m_savedLabel->text() : QString();
}

void SessionDetailPanel::showAutoSaved()
{
    if (!m_savedLabel)
        return;
    m_savedLabel->setStyleSheet(statusStyle("#2ECC6A", 11));
    m_savedLabel->setText(tr("Auto-saved %1").arg(QDateTime::currentDateTime().toString(QLatin1String(kTimeFormat))));
    m_savedLabel->show();
    if (m_checkIcon)
        m_checkIcon->show();
}

// Saves what is pending, then releases the widgets of the current item. The flush has to come
// first, because it reads m_editor and does nothing once that pointer is cleared.
void SessionDetailPanel::teardownEditor()
{
    if (m_flush) {
        // The callback is moved out before it runs: its signals can lead back into this method,
        // which must find m_flush empty rather than run the save again or replace a function that
        // is still executing.
        const std::function<void()> flush = std::move(m_flush);
        m_flush = nullptr;
        flush();
    }
    clearLayout(m_writeUpLayout);
    // The widgets live on until their deferred deletion, so the guarded pointers would not become
    // null by themselves yet. Clearing them now makes late callbacks and AI results see that no
    // editor is present.
    m_editor = nullptr;
    m_aiStatus = nullptr;
    m_savedLabel = nullptr;
    m_checkIcon = nullptr;
    m_autoSave = nullptr;
}

void SessionDetailPanel::clearSnapshot()
{
    // The key is cleared only after the flush, so that the owner can still refuse that last save
    // under it. With an empty key, resizing and frame settings no longer redraw the picture.
    teardownEditor();
    m_itemKey.clear();
    hide();
}

// ---- owner's settings ------------------------------------------------------------

void SessionDetailPanel::showEmbedded(bool embedded)
{
    m_embedded = embedded;
    // The embedded state also changes Escape: keyPressEvent then accepts the key without asking to
    // close.
    m_closeButton->setVisible(!embedded);
}

void SessionDetailPanel::showNavigation(int index, int count)
{
    m_navIndex = index;
    m_navCount = count;
    // The index counts from 0. With 5 snapshots, index 0 enables only Next, index 4 only Prev, and
    // index 2 both; an index of -1 or a count below 2 turns both off.
    const bool shown = count >= 2 && index >= 0;
    m_prevButton->setVisible(shown);
    m_nextButton->setVisible(shown);
    m_prevButton->setEnabled(shown && index >= 1);
    m_nextButton->setEnabled(shown && index < count - 1);
}

void SessionDetailPanel::showRemainingTokens(int balance)
{
    m_tokenBalance = balance;
    // A balance of 0 is a real value and is shown as "0 AI tokens left"; only a negative one hides
    // the line.
    if (balance < 0) {
        m_tokenLabel->clear();
        m_tokenLabel->hide();
        return;
    }
    m_tokenLabel->setText(tr("%1 AI tokens left").arg(balance));
    m_tokenLabel->show();
}

void SessionDetailPanel::setPhoneFrame(bool on)
{
    if (on == m_phoneFrame)
        return;
    m_phoneFrame = on;
    // With no item shown the setting is just stored, and the next showSnapshot draws with it.
    if (!m_itemKey.isEmpty())
        renderFrame();
}

void SessionDetailPanel::setPhoneFrameScale(double factor)
{
    // fmin/fmax drop a NaN in favour of the number; a NaN must end at the
    // lower bound, so it is caught first.
    m_frameScale = std::isnan(factor) ? 0.25 : std::max(std::min(factor, 4.0), 0.25);
    if (!m_itemKey.isEmpty())
        renderFrame();
}

// ---- AI write-up ---------------------------------------------------------------

void SessionDetailPanel::setStreamingText(const QString &key, const QString &text, bool streaming)
{
    // Results can arrive after the user has moved on, so anything not meant for the shown item is
    // dropped. The extra test for an empty key stops an empty argument from matching a cleared
    // panel.
    if (key != m_itemKey || m_itemKey.isEmpty() || !m_editor)
        return;
    // Set in both cases, because setPlainText further down also fires textChanged, which must not
    // start the typing timer.
    m_editor->setProperty("aiStreaming", true);
    // While the draft is being written only the status line changes. The partial text is not put
    // into the editor, so the user's own note stays there, locked, until the final call replaces
    // it.
    if (streaming) {
        m_aiStatus->setStyleSheet(statusStyle(ThemePalette().textSecondary, 12));
        m_aiStatus->setText(tr("\u2726 Writing\u2026"));
        m_aiStatus->show();
        m_editor->setReadOnly(true);
        return;
    }
    // The finished draft replaces the whole note as plain text, so earlier formatting in the
    // editor goes with it.
    m_editor->setReadOnly(false);
    m_editor->setPlainText(text);
    m_editor->moveCursor(QTextCursor::End);
    m_editor->setProperty("aiStreaming", false);
    // The finished draft is reported at once rather than after the typing
    // delay: a save still pending would land after a hand edit the user
    // makes elsewhere in the meantime (the Guide view's box) and put the
    // draft back over it. Typing here later is saved as usual.
    if (m_autoSave)
        m_autoSave->stop();
    saveNote(m_itemKey);
    m_aiStatus->hide();
    m_aiStatus->clear();
    m_editor->setFocus(Qt::OtherFocusReason);
}

void SessionDetailPanel::setWriteUpFailed(const QString &key, const QString &message)
{
    if (key != m_itemKey || m_itemKey.isEmpty() || !m_editor)
        return;
    // With the flag off again, hand edits start the typing timer as before. The note that was in
    // the editor before the request is still there, because streaming calls do not overwrite it.
    m_editor->setProperty("aiStreaming", false);
    // The write-up that did not arrive is typed by hand instead: the editor
    // a streaming call locked is given back.
    m_editor->setReadOnly(false);
    m_aiStatus->setStyleSheet(statusStyle(ThemePalette().error, 12));
    m_aiStatus->setText(message.isEmpty() ? tr("AI write-up failed \u2014 type one manually, or try again.") : message);
    m_aiStatus->show();
}

// ---- drawing ---------------------------------------------------------------------

void SessionDetailPanel::renderFrame()
{
    // Paints the picture, with or without the phone body, onto a transparent canvas the size of
    // the frame view, and stores where it landed in m_imageRect. Painting uses logical
    // coordinates, while the canvas and the scaled picture have physical pixels, so the result
    // stays sharp on high-density screens.
    if (!m_frameView)
        return;
    if (m_image.isNull()) {
        // A QLabel holds either a pixmap or a text, and setting one drops the other, so the text
        // has to be set last here and the pixmap last at the end of the method.
        m_frameView->setPixmap(QPixmap());
        m_frameView->setText(tr("No image for this snapshot."));
        m_imageRect = QRectF();
        layoutAnnotator();
        return;
    }
    const QSize viewSize = m_frameView->size();
    // A view 40 wide or narrower is not used as a drawing size; the canvas is then 640 by 360.
    const bool usable = viewSize.isValid() && viewSize.width() > 40;
    const double W = usable ? viewSize.width() : 640;
    const double H = usable ? viewSize.height() : 360;
    const qreal r = m_frameView->devicePixelRatioF();
    // Converts logical lengths to whole device pixels: at ratio 1.5, 640 becomes 960.
    const auto px = [r](double logical) { return int(std::lround(logical * r)); };

    QImage canvas(px(W), px(H), QImage::Format_ARGB32_Premultiplied);
    canvas.setDevicePixelRatio(r);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    // m_zoomRect holds fractions of the picture, so it fits at any size. For a picture drawn at x
    // 100 and 400 wide, a zoom x of 0.25 and width of 0.5 give an outline from 200 to 400.
    const auto zoomOutline = [&](const QRectF &rect) {
        if (m_itemType != QLatin1String("zoom") || m_zoomRect.isNull())
            return;
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(QStringLiteral("#FFB300")), 3));
        painter.drawRect(QRectF(rect.x() + m_zoomRect.x() * rect.width(), rect.y() + m_zoomRect.y() * rect.height(),
                                m_zoomRect.width() * rect.width(), m_zoomRect.height() * rect.height()));
    };

    QRectF drawn;
    if (m_phoneFrame) {
        // P is the height of the phone and 0.49 its width-to-height ratio. It is the largest
        // height that keeps the phone within 90% of the width and 97% of the height. A 640 by 360
        // view allows 1175.5 by width and 349.2 by height, so P is 349.2 and the body about 171
        // wide.
        double P = std::min(W * 0.9 / 0.49, H * 0.97);
        if (m_frameScale != 1.0)
            P *= m_frameScale;
        // The floor keeps room for the screen inside its 10 px border: at 120 the body is 58.8
        // wide and the screen 38.8. There is no upper limit, so a large scale makes the centred
        // phone run past the canvas, where it is cut off.
        P = std::max(P, 120.0);
        const QRectF body((W - P * 0.49) / 2, (H - P) / 2, P * 0.49, P);
        const int R = int(std::lround(P * 0.092));

        QPainterPath shadow;
        shadow.addRoundedRect(body.translated(0, 8), R, R);
        painter.fillPath(shadow, QColor(0, 0, 0, 115));

        QPainterPath bodyPath;
        bodyPath.addRoundedRect(body, R, R);
        QLinearGradient fill(body.topLeft(), body.bottomLeft());
        fill.setColorAt(0, QColor(QStringLiteral("#3A3F4D")));
        fill.setColorAt(1, QColor(QStringLiteral("#2B2D34")));
        painter.fillPath(bodyPath, fill);

        painter.save();
        painter.setClipPath(bodyPath);
        painter.setPen(QPen(QColor(245, 246, 250, 26), 1));
        painter.drawLine(QPointF(body.left() + R, body.top() + 1), QPointF(body.right() - R, body.top() + 1));
        painter.restore();

        const QRectF screen = body.adjusted(10, 10, -10, -10);
        // Taking the 10 px inset off the body radius keeps the two rounded corners concentric: a
        // body radius of 32 gives 22 for the screen.
        const double screenRadius = std::max(0, R - 10);
        QPainterPath screenPath;
        screenPath.addRoundedRect(screen, screenRadius, screenRadius);
        painter.save();
        painter.setClipPath(screenPath);
        painter.fillPath(screenPath, Qt::black);
        // The fit is worked out in device pixels so the picture is resampled only once, then
        // divided by r for placing. A 1000 by 2000 picture in a 151 by 329 screen becomes 151 by
        // 302, and the black fill shows above and below it.
        const QSize fit = m_image.size().scaled(QSize(px(screen.width()), px(screen.height())), Qt::KeepAspectRatio);
        // A very thin picture can round down to zero on one side. It is then not drawn, and the
        // picture rectangle stays empty.
        if (!fit.isEmpty()) {
            const QImage scaled = m_image.scaled(fit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            const QSizeF logical(scaled.width() / r, scaled.height() / r);
            drawn = QRectF(screen.center().x() - logical.width() / 2, screen.center().y() - logical.height() / 2,
                           logical.width(), logical.height());
            painter.drawImage(drawn, scaled);
            zoomOutline(drawn);
        }
        painter.restore();

        // Drawn after the picture, so it covers part of the screen's top. The recorded picture
        // rectangle still includes the area behind it.
        const double notchWidth = 0.34 * screen.width();
        QPainterPath notch;
        notch.addRoundedRect(QRectF(screen.center().x() - notchWidth / 2, screen.top() + 12, notchWidth, 11), 5.5, 5.5);
        painter.fillPath(notch, Qt::black);
    } else {
        // Without the phone the picture is fitted to the whole view times the scale. At 2.0 it can
        // be twice the size of the view; it stays centred and the canvas edges crop it.
        QSize area(px(W), px(H));
        if (m_frameScale != 1.0)
            area = QSize(int(std::lround(area.width() * m_frameScale)), int(std::lround(area.height() * m_frameScale)));
        const QSize fit = m_image.size().scaled(area, Qt::KeepAspectRatio);
        if (!fit.isEmpty()) {
            const QImage scaled = m_image.scaled(fit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            const QSizeF logical(scaled.width() / r, scaled.height() / r);
            drawn = QRectF((W - logical.width()) / 2, (H - logical.height()) / 2, logical.width(), logical.height());
            QPainterPath shadow;
            shadow.addRoundedRect(drawn.translated(0, 6), 12, 12);
            painter.fillPath(shadow, QColor(0, 0, 0, 90));
            QPainterPath rounded;
            rounded.addRoundedRect(drawn, 12, 12);
            // The clip rounds the corners of both the picture and the zoom outline. The thin
            // border is drawn after the restore, because half of its stroke lies outside the path
            // and would be clipped away.
            painter.save();
            painter.setClipPath(rounded);
            painter.drawImage(drawn, scaled);
            zoomOutline(drawn);
            painter.restore();
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(QColor(255, 255, 255, 28), 1));
            painter.drawPath(rounded);
        }
    }
    // The painter has to let go of the canvas before the image is converted to a pixmap.
    painter.end();

    m_frameView->setText(QString());
    m_frameView->setPixmap(QPixmap::fromImage(canvas));
    m_imageRect = drawn;
    layoutAnnotator();
}

void SessionDetailPanel::layoutAnnotator()
{
    if (!m_annotator || !m_frameView)
        return;
    // The annotator and the frame view are both children of the panel, so the geometry can be
    // copied as it stands. Both then share the same origin, which is why m_imageRect, measured in
    // the frame view, also fits the annotator.
    m_annotator->setGeometry(m_frameView->geometry());
    m_annotator->setImageRect(m_imageRect);
    m_annotator->raise();
}

void SessionDetailPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutAnnotator();
    // The canvas is made for one exact view size, so a new size needs a new drawing. With no
    // snapshot shown, only the annotator follows.
    if (!m_itemKey.isEmpty())
        renderFrame();
}

// ---- keys ------------------------------------------------------------------------

bool SessionDetailPanel::handlesKey(const QKeyEvent *event) const
{
    // This must stay in step with keyPressEvent: a key claimed here but not answered there would
    // be kept from the window's shortcut and do nothing. Escape is claimed even when there is
    // nothing to step through.
    const int key = event->key();
    if (key == Qt::Key_Escape)
        return true;
    if (m_navCount <= 1)
        return false;
    if (key == Qt::Key_Home || key == Qt::Key_End)
        return true;
    return (event->modifiers() & Qt::AltModifier) && (key == Qt::Key_Left || key == Qt::Key_Right);
}

bool SessionDetailPanel::event(QEvent *event)
{
    // The window binds Escape (and may bind more) as shortcuts, which would
    // take the keys before the panel saw them; the keys the panel answers
    // are claimed while it has the focus.
    if (event->type() == QEvent::ShortcutOverride && handlesKey(static_cast<QKeyEvent *>(event))) {
        // Accepting the override tells Qt to deliver the key as an ordinary press, which then
        // arrives in keyPressEvent, instead of triggering the shortcut.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void SessionDetailPanel::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    // Only the count is checked, not the index, so a previous or next request can be emitted at
    // the first or last snapshot too. The receiver has to cope with a step past either end.
    if (m_navCount > 1) {
        const bool alt = event->modifiers() & Qt::AltModifier;
        if (alt && key == Qt::Key_Left) {
            emit prevSnapshotRequested();
            event->accept();
            return;
        }
        if (alt && key == Qt::Key_Right) {
            emit nextSnapshotRequested();
            event->accept();
            return;
        }
        if (key == Qt::Key_Home) {
            emit firstSnapshotRequested();
            event->accept();
            return;
        }
        if (key == Qt::Key_End) {
            emit lastSnapshotRequested();
            event->accept();
            return;
        }
    }
    if (key == Qt::Key_Escape) {
        // While embedded, Escape is accepted without a signal, so it neither closes the panel nor
        // travels on to the parent widget.
        if (!m_embedded)
            emit closeRequested();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace velmarinth
