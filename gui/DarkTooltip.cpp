#include "gui/DarkTooltip.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QScreen>
#include <QWidget>

namespace velmarinth {

namespace {
DarkTooltip *g_instance = nullptr;
}

DarkTooltip::DarkTooltip(QObject *parent)
    : QObject(parent)
{
}

void DarkTooltip::install()
{
    if (g_instance)
        return;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    g_instance = new DarkTooltip(app);
    app->installEventFilter(g_instance);
    QObject::connect(g_instance, &QObject::destroyed, [] { g_instance = nullptr; });
}

DarkTooltip *DarkTooltip::instance()
{
    return g_instance;
}

void DarkTooltip::hideTip()
{
    if (m_label)
        m_label->hide();
}

bool DarkTooltip::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::KeyPress:
    case QEvent::Leave:
    case QEvent::WindowDeactivate:
    case QEvent::Wheel:
        hideTip();
        break;
    case QEvent::ToolTip: {
        const auto *help = static_cast<QHelpEvent *>(event);
        QString text;
        // The widget under the pointer, not the receiver: a child without a
        // tip of its own shows its nearest ancestor's.
        for (QWidget *w = QApplication::widgetAt(help->globalPos()); w; w = w->parentWidget()) {
            if (!w->toolTip().isEmpty()) {
                text = w->toolTip();
                break;
            }
        }
        if (text.isEmpty()) {
            hideTip();
            break;
        }
        showTip(text, help->globalPos());
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void DarkTooltip::showTip(const QString &text, const QPoint &globalPos)
{
    if (!m_label) {
        auto *label = new QLabel;
        label->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput);
        label->setAttribute(Qt::WA_ShowWithoutActivating);
        label->setStyleSheet(QStringLiteral("QLabel {  background-color: #1D1F27;  color: #F4F5F8;  border: 1px solid "
                                            "#2B2D34;  border-radius: 6px;  padding: 5px 9px;  font-size: 12px;}"));
        // The label lives as long as the filter; it has no parent widget.
        connect(this, &QObject::destroyed, label, &QObject::deleteLater);
        m_label = label;
    }
    // As the platform's own tips: a tip written as markup (a snapshot title
    // escaped into "<qt>…</qt>", a path through convertFromPlainText) is
    // rendered, anything else is shown as it is. Outside text goes into a
    // tip escaped or converted where the tip is made, never raw. A rich
    // tip wraps instead of running off the screen.
    const bool rich = Qt::mightBeRichText(text);
    m_label->setTextFormat(rich ? Qt::RichText : Qt::PlainText);
    m_label->setWordWrap(rich);
    m_label->setText(text);
    m_label->adjustSize();

    QPoint p = globalPos + QPoint(14, 20);
    if (const QScreen *screen = QGuiApplication::screenAt(globalPos)) {
        const QRect area = screen->availableGeometry();
        if (p.x() + m_label->width() > area.right())
            p.setX(area.right() - m_label->width());
        if (p.x() < area.left())
            p.setX(area.left());
        if (p.y() + m_label->height() > area.bottom())
            p.setY(globalPos.y() - m_label->height() - 8);
    }
    m_label->move(p);
    m_label->show();
    m_label->raise();
}

} // namespace velmarinth
