// The viewer's short notices over the video. One at a time: a new notice
// replaces the last, and a timer hides it after a moment (longer when it
// offers Undo, so there is time to reach the button).
#include "gui/SessionViewer.h"

#include "media/SoftwareVideoWidget.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace velmarinth {

namespace {

constexpr int kToastWithUndoMs = 4000;
constexpr int kToastMs = 1600;
// Clear of the transport controls drawn along the video's lower edge.
constexpr int kToastBottomGap = 48;

} // namespace

void SessionViewer::showToast(const QString &text, bool withUndo)
{
    // Over the composite preview only while it is what the user sees; a
    // notice on a hidden or minimised surface would never be read.
    QWidget *host = nullptr;
    const QWidget *top = window();
    if (m_compositeMounted && m_hostWidget && m_hostWidget->isVisible() && top && top->isVisible()
        && !top->isMinimized())
        host = m_hostWidget;
    else
        host = m_videoSurface;
    if (!host)
        return;

    if (m_toast)
        m_toast->deleteLater();
    m_toast = nullptr;
    if (m_toastTimer)
        m_toastTimer->stop();

    auto *toast = new QWidget(host);
    toast->setObjectName(QStringLiteral("pinUndoToast"));
    toast->setAttribute(Qt::WA_StyledBackground);
    toast->setStyleSheet(QStringLiteral("#pinUndoToast { background: %1; border-radius: %2px; }")
                             .arg(QStringLiteral("#7C6CF5"))
                             .arg(16));
    auto *layout = new QHBoxLayout(toast);
    layout->setContentsMargins(14, 8, withUndo ? 8 : 14, 8);
    layout->setSpacing(10);

    auto *label = new QLabel(toast);
    // Notices carry file names and the assistant's words: never markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setStyleSheet(
        QStringLiteral("QLabel { color: #FFFFFF; font-size: %1px; font-weight: 600;   background: transparent; }")
            .arg(12));
    layout->addWidget(label);

    if (withUndo) {
        auto *undo = new QPushButton(tr("Undo"), toast);
        undo->setCursor(Qt::PointingHandCursor);
        undo->setToolTip(tr("Undo this snapshot  (%1)")
                             .arg(QKeySequence(Qt::CTRL | Qt::Key_Z).toString(QKeySequence::NativeText)));
        undo->setStyleSheet(
            QStringLiteral("QPushButton { color: #FFFFFF; font-size: %1px; font-weight: 700;   "
                           "background: rgba(255,255,255,0.18); border: none;   border-radius: %2px; "
                           "padding: 4px 12px; }QPushButton:hover { background: rgba(255,255,255,0.30); }"
                           "QPushButton:focus { border: %3px solid #FFFFFF; padding: %4px %5px; }")
                .arg(12)
                .arg(10)
                .arg(2)
                .arg(2)
                .arg(10));
        layout->addWidget(undo);
        // The button's own notice goes, not whichever is current: an undo
        // that reports its result with a notice keeps that one on screen.
        QPointer<QWidget> own(toast);
        connect(undo, &QPushButton::clicked, this, [this, own] {
            if (own)
                own->hide();
            emit pinUndoRequested();
        });
    } else {
        // A plain notice must not swallow a click meant for the video under it.
        toast->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    toast->resize(toast->sizeHint());
    toast->move((host->width() - toast->width()) / 2, host->height() - toast->height() - kToastBottomGap);
    toast->show();
    toast->raise();
    m_toast = toast;

    if (!m_toastTimer) {
        m_toastTimer = new QTimer(this);
        m_toastTimer->setSingleShot(true);
        connect(m_toastTimer, &QTimer::timeout, this, [this] {
            if (m_toast)
                m_toast->hide();
        });
    }
    m_toastTimer->start(withUndo ? kToastWithUndoMs : kToastMs);
}

} // namespace velmarinth
