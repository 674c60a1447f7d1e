// The inspector's clip header: the take's title and the one-line summary of
// what an export will hold (the trim, the output size, the edits), kept in
// step with every change of the trim, the lanes and the title.
#include "gui/SessionViewer.h"

#include "gui/stagekit/ClockText.h"
#include "stage/StageControlPanel.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>

#include <algorithm>

namespace velmarinth {

namespace {

// "1 zoom", "3 zooms"; nothing for none.
void appendCountPhrase(QStringList &parts, qsizetype count, const QString &singular, const QString &plural)
{
    if (count == 1)
        parts << QStringLiteral("1 %1").arg(singular);
    else if (count > 1)
        parts << QStringLiteral("%1 %2").arg(count).arg(plural);
}

// A take's folder is named after its start ("20261216_184312…"); a folder
// named otherwise is its own title.
QString titleFromFolder(const QString &sessionDir)
{
    const QString name = QFileInfo(sessionDir).fileName();
    const QDateTime started = QDateTime::fromString(name.left(15), QStringLiteral("yyyyMMdd_HHmmss"));
    if (!started.isValid())
        return name;
    return QLocale::system().toString(started, QStringLiteral("d MMM · HH:mm"));
}

} // namespace

QString SessionViewer::trimRangeLabel() const
{
    const double duration = m_durationSec;
    const bool cuts = m_trimIn >= 0 && m_trimOut >= 0 && (m_trimIn > 0.05 || (duration > 0 && m_trimOut < duration - 0.05));
    if (cuts)
        return tr("%1 → %2 · exports %3")
            .arg(formatClock(m_trimIn), formatClock(m_trimOut), formatClock(std::max(m_trimOut - m_trimIn, 0.0)));
    return tr("Whole clip · %1").arg(formatClock(duration));
}

QString SessionViewer::clipEditsText() const
{
    QStringList parts;
    appendCountPhrase(parts, m_project.zoom.segments.size(), tr("zoom"), tr("zooms"));
    appendCountPhrase(parts, m_project.blurs.size(), tr("blur"), tr("blurs"));
    appendCountPhrase(parts, m_project.camera.spans.size(), tr("camera"), tr("camera"));
    appendCountPhrase(parts, m_project.iphone.spans.size(), tr("iPhone"), tr("iPhone"));
    appendCountPhrase(parts, m_project.captions.size(), tr("text"), tr("text"));
    return parts.join(QStringLiteral(" · "));
}

void SessionViewer::refreshClipSummary()
{
    if (!m_inspector)
        return;
    QString title = m_titleLabel->text().trimmed();
    if (title.isEmpty() && !m_sessionDir.isEmpty())
        title = titleFromFolder(m_sessionDir);
    m_inspector->setClipTitle(title);

    int width = m_project.geometry.videoW;
    int height = m_project.geometry.videoH;
    if (width < 1 || height < 1) {
        width = m_canvasWidth;
        height = m_canvasHeight;
    }
    const QString size = width < 1 || height < 1 ? tr("Original") : tr("Original %1×%2").arg(width).arg(height);
    m_inspector->setClipSummary(trimRangeLabel(), size, clipEditsText());
}

} // namespace velmarinth
