/*
 * Works in two steps joined by a single-shot timer: onClickRecorded keeps a copy of the frame, and
 * checkClick compares it with the frame current when the timer fires. changedFraction decides, and
 * text is recognised only for clicks that pass. Each click with a frame at hand starts its own
 * timer, so several checks can be pending at once, each with its own earlier picture.
 */
#include "recording/capture/ClickTracker.h"

#include <QLoggingCategory>
#include <QTimer>

#include <cstdlib>

Q_LOGGING_CATEGORY(lcClick, "velmarinth.click")

namespace velmarinth::recording {

ClickTracker::ClickTracker(QObject *parent) : QObject(parent) {}

void ClickTracker::setFrameCapture(media::FrameCapture *frameCapture)
{
    m_frameCapture = frameCapture;
}

bool ClickTracker::setSnapshotTracker(QObject *snapshotTracker)
{
    // The cast finds the interface only in classes that declare it with Q_INTERFACES. A null
    // argument casts to null, is no error, and switches promotion off.
    auto *target = qobject_cast<media::ClickPromotionTarget *>(snapshotTracker);
    if (snapshotTracker && !target) {
        qCWarning(lcClick).noquote() << snapshotTracker->metaObject()->className()
                                     << "has no slot onClickPromoted(QImage, QPoint, QString); clicks are not promoted";
        m_snapshotTracker = nullptr;
        m_promotionTarget = nullptr;
        return false;
    }
    m_snapshotTracker = snapshotTracker;
    // This raw pointer is not cleared when the object dies, so any use of it must come after a
    // check of m_snapshotTracker.
    m_promotionTarget = target;
    return true;
}

void ClickTracker::setOcrEngine(ai::OCREngine *engine)
{
    m_ocrEngine = engine;
}

double ClickTracker::changedFraction(const QImage &before, const QImage &after)
{
    if (before.isNull() || after.isNull() || before.size() != after.size())
        return 1.0;
    const int width = before.width();
    const int height = before.height();
    // Integer division can give slightly more than 32 columns: a width of 1080 has step 33 and 33
    // columns. Below 32 pixels the step stays at 1, without which the loop would not advance.
    const int columnStep = qMax(1, width / 32);
    const int rowStep = qMax(1, height / 32);
    qint64 samples = 0;
    qint64 changed = 0;
    for (int y = 0; y < height; y += rowStep) {
        for (int x = 0; x < width; x += columnStep) {
            ++samples;
            const QRgb a = before.pixel(x, y);
            const QRgb b = after.pixel(x, y);
            if (std::abs(qRed(a) - qRed(b)) > 8 || std::abs(qGreen(a) - qGreen(b)) > 8
                || std::abs(qBlue(a) - qBlue(b)) > 8)
                ++changed;
        }
    }
    return samples > 0 ? double(changed) / double(samples) : 0.0;
}

QRect ClickTracker::textCrop(const QPoint &click, const QSize &picture)
{
    int x0 = click.x() - kCropRadius;
    if (x0 < 1)
        x0 = 0;
    // A click at (50, 300) in a 1080 x 2400 picture gives x 0 to 170 and y 180 to 420, a crop of
    // 170 x 240.
    const int x1 = qMin(click.x() + kCropRadius, picture.width());
    int y0 = click.y() - kCropRadius;
    if (y0 < 1)
        y0 = 0;
    const int y1 = qMin(click.y() + kCropRadius, picture.height());
    if (x0 >= x1 || y0 >= y1)
        return {};
    return QRect(x0, y0, x1 - x0, y1 - y0);
}

QString ClickTracker::targetText(const QImage &picture, const QPoint &click) const
{
    if (!m_ocrEngine || !m_ocrEngine->isAvailable() || picture.isNull())
        return {};
    const QRect crop = textCrop(click, picture.size());
    if (crop.isEmpty())
        return {};
    QString text = m_ocrEngine->extractText(picture.copy(crop)).trimmed();
    const qsizetype lineBreak = text.indexOf(QLatin1Char('\n'));
    // After trimming, the text cannot begin with a line break, so a break found here has a first
    // line before it.
    if (lineBreak > 0)
        text = text.left(lineBreak);
    return text.left(60);
}

void ClickTracker::onClickRecorded(const QPoint &position)
{
    if (!m_frameCapture || !m_snapshotTracker)
        return;
    const QImage current = m_frameCapture->currentFrame();
    if (current.isNull())
        return;
    // Our own copy: the holder moves on while we wait.
    const QImage before = current.copy();
    QPointer<ClickTracker> self(this);
    QTimer::singleShot(m_delayMs, this, [self, before, position] {
        if (self)
            self->checkClick(before, position);
    });
}

void ClickTracker::checkClick(const QImage &before, const QPoint &position)
{
    // Checked again because either object may have gone during the delay.
    if (!m_frameCapture || !m_snapshotTracker)
        return;
    const QImage after = m_frameCapture->currentFrame();
    if (after.isNull())
        return;
    const double d = changedFraction(before, after);
    // With 1024 samples and the default threshold, 5 changed ones (0.0049) are too few and 6
    // (0.0059) promote. A change of picture size, such as a rotation, counts as 1 and promotes as
    // well.
    if (d < m_changeThreshold) {
        qCInfo(lcClick).noquote() << "click at" << position << "diff" << d << "below threshold; not promoted";
        return;
    }
    const QString target = targetText(after, position);
    qCInfo(lcClick).noquote() << "click at" << position << "diff" << d << "→ promoting"
                              << "target=" + target.left(40);
    m_promotionTarget->onClickPromoted(after, position, target);
}

} // namespace velmarinth::recording
