/*
 * Answers both queries with constants and keeps no state, so the image given to extractText is
 * never looked at.
 */
#include "ai/ocr/OCREngine.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcOcr, "velmarinth.ai.ocr")

namespace velmarinth::ai {

OCREngine::OCREngine(QObject *parent) : QObject(parent)
{
    qCWarning(lcOcr) << "No OCR backend available";
}

OCREngine::~OCREngine() = default;

bool OCREngine::isAvailable() const
{
    return false;
}

QString OCREngine::extractText(const QImage &)
{
    return {};
}

} // namespace velmarinth::ai
