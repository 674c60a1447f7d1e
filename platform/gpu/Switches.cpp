#include "platform/gpu/Switches.h"

#include <QStringList>

namespace velmarinth::platform::gpu {

QString switchName(Capability capability)
{
    switch (capability) {
    case Capability::Device: return QStringLiteral("device");
    case Capability::HwAdapter: return QStringLiteral("hwadapter");
    case Capability::Video: return QStringLiteral("video");
    case Capability::Nv12RenderTarget: return QStringLiteral("nv12rt");
    case Capability::Nv12VideoProcessorOutput: return QStringLiteral("nv12vpout");
    case Capability::BgraVideoProcessorInput: return QStringLiteral("bgravpin");
    case Capability::Encoder: return QStringLiteral("encoder");
    case Capability::Preview: return QStringLiteral("preview");
    case Capability::Export: return QStringLiteral("export");
    case Capability::Decoder: return QStringLiteral("decoder");
    }
    return QString();
}

bool isForcedOff(Capability capability)
{
    const QString value = qEnvironmentVariable(kSwitchVariable);
    if (value.trimmed().isEmpty())
        return false;
    const QString wanted = switchName(capability);
    const QStringList words = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &word : words) {
        const QString w = word.trimmed().toLower();
        if (w == wanted || w == QLatin1String("all"))
            return true;
    }
    return false;
}

QString forcedOffReason(Capability capability)
{
    return QStringLiteral("switched off by %1=%2").arg(QLatin1String(kSwitchVariable), switchName(capability));
}

} // namespace velmarinth::platform::gpu
