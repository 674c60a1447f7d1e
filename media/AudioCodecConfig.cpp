#include "media/AudioCodecConfig.h"

#include <QtEndian>

#include <algorithm>

namespace velmarinth {
namespace {

// Appends bit fields most significant bit first; unused low bits of the last
// byte stay 0.
class BitWriter {
public:
    void put(quint32 value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (m_bitCount % 8 == 0)
                m_bytes.append('\0');
            if ((value >> i) & 1u)
                m_bytes[m_bytes.size() - 1] = char(quint8(m_bytes.back()) | (0x80u >> (m_bitCount % 8)));
            ++m_bitCount;
        }
    }
    QByteArray bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
    int m_bitCount = 0;
};

quint32 channelConfiguration(int channels)
{
    return quint32(std::clamp(channels, 0, 7));
}

void appendBe32(QByteArray &out, quint32 v)
{
    char b[4];
    qToBigEndian(v, b);
    out.append(b, 4);
}

} // namespace

int sampleRateIndex(int sampleRate)
{
    static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < int(std::size(rates)); ++i)
        if (rates[i] == sampleRate)
            return i;
    return 4;
}

QByteArray buildAacLcAudioSpecificConfig(int sampleRate, int channels)
{
    BitWriter w;
    w.put(2, 5);
    w.put(quint32(sampleRateIndex(sampleRate)), 4);
    w.put(channelConfiguration(channels), 4);
    w.put(0, 3); // frameLengthFlag, dependsOnCoreCoder, extensionFlag
    return w.bytes();
}

QByteArray buildEldAudioSpecificConfig(int sampleRate, int channels, int frameLength, bool sbr)
{
    BitWriter w;
    w.put(31, 5); // escape
    w.put(7, 6);  // 32 + 7 = 39, ER AAC ELD
    w.put(quint32(sampleRateIndex(sbr ? sampleRate / 2 : sampleRate)), 4);
    w.put(channelConfiguration(channels), 4);
    const bool frameLengthFlag = sbr || (frameLength != 480 && frameLength != 0);
    w.put(frameLengthFlag ? 1 : 0, 1);
    w.put(0, 3); // section, scalefactor and spectral data resilience
    w.put(sbr ? 1 : 0, 1);
    if (sbr) {
        w.put(quint32(sampleRateIndex(sampleRate)), 4);
        w.put(0, 6);
    } else {
        w.put(0, 4); // eldExtType terminator
    }
    return w.bytes();
}

std::vector<AscStrategy> buildEldAscStrategies(int sampleRate, int channels, int samplesPerFrame)
{
    Q_UNUSED(samplesPerFrame); // the candidates use the fixed lengths 512 and 480
    std::vector<AscStrategy> out;
    out.push_back({QStringLiteral("AAC-ELD %1Hz 512-sample no-SBR").arg(sampleRate),
                   buildEldAudioSpecificConfig(sampleRate, channels, 512, false)});
    out.push_back({QStringLiteral("AAC-ELD %1Hz 480-sample no-SBR (SETUP claim)").arg(sampleRate),
                   buildEldAudioSpecificConfig(sampleRate, channels, 480, false)});
    out.push_back({QStringLiteral("AAC-ELD+SBR core=%1Hz 512-sample -> %2Hz 1024-sample").arg(sampleRate / 2).arg(sampleRate),
                   buildEldAudioSpecificConfig(sampleRate, channels, 512, true)});
    out.push_back({QStringLiteral("AAC-ELD probe mode (no ASC)"), QByteArray()});
    return out;
}

QByteArray buildAlacConfig(int samplesPerFrame, int channels, int sampleRate)
{
    QByteArray out;
    out.reserve(kAlacConfigSize);
    appendBe32(out, kAlacConfigSize);
    out.append("alac", 4);
    appendBe32(out, 0); // version and flags
    appendBe32(out, quint32(std::max(samplesPerFrame, 0)));
    out.append(char(0));  // compatible version
    out.append(char(16)); // bits per sample
    out.append(char(40)); // Rice history multiplier
    out.append(char(10)); // Rice initial history
    out.append(char(14)); // Rice parameter limit
    out.append(char(quint8(std::clamp(channels, 0, 255))));
    out.append(char(0x00));
    out.append(char(0xFF)); // maximum run 255
    appendBe32(out, 0);     // maximum frame bytes: unknown
    appendBe32(out, 0);     // average bit rate: unknown
    appendBe32(out, quint32(std::max(sampleRate, 0)));
    return out;
}

} // namespace velmarinth
