#pragma once
// Codec set-up records for the phone's audio stream, built from the values a
// sender announces in SETUP: the MPEG-4 AudioSpecificConfig of AAC-LC and
// AAC-ELD (with the ELD candidates the decoder tries in turn) and the ALAC
// configuration ("magic cookie") libavcodec needs before it can open ALAC.
// Pure functions; any thread.

#include <QByteArray>
#include <QString>

#include <vector>

namespace velmarinth {

// The MPEG-4 sampling-frequency index; a rate not in the table gives 4 (44100).
int sampleRateIndex(int sampleRate);

// Two bytes: object type 2, frequency index, channel configuration min(C, 7),
// then three zero bits.
QByteArray buildAacLcAudioSpecificConfig(int sampleRate, int channels);

// ER AAC-ELD (object type 39 through the escape): 28 bits without SBR, 34 with
// low-delay SBR (core at half the rate), packed most significant bit first.
// frameLength decides frameLengthFlag: 1 unless it is 480 or 0 (always 1 with SBR).
QByteArray buildEldAudioSpecificConfig(int sampleRate, int channels, int frameLength, bool sbr);

struct AscStrategy {
    QString description;
    QByteArray asc; // empty: open the decoder without extradata
};

// The four AAC-ELD candidates in trial order.
std::vector<AscStrategy> buildEldAscStrategies(int sampleRate, int channels, int samplesPerFrame);

// The 36-byte ALAC specific configuration: size, "alac", version 0, then
// frame length, compatible version 0, 16 bits per sample, the usual Rice
// tuning (history multiplier 40, initial history 10, limit 14), channels,
// maximum run 255, maximum frame bytes 0 (unknown), average bit rate 0 and
// the sample rate; big-endian throughout.
QByteArray buildAlacConfig(int samplesPerFrame, int channels, int sampleRate);

inline constexpr int kAlacConfigSize = 36;

} // namespace velmarinth
