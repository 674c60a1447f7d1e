// RTP audio datagrams through the receiver's packet work (header, CSRC and
// extension lengths, de-duplication, loss accounting, AES-CBC over whole
// blocks) and on into the audio decoder, configured as SETUP would with
// parameters the input picks (ALAC, AAC-LC, AAC-ELD, and values no sender
// should send).
//
// Input: a flags byte (bits 0-1: key mode), four bytes choosing the codec
// type, sample rate, channels and samples per frame, then datagrams as
// records.
//   key mode 0: no stream configured, no key (payloads pass unchanged)
//   key mode 1: configured with a valid key and IV
//   key mode 2: configured with a 15-byte key (payloads must be refused)
//   key mode 3: not configured, valid key and IV
//
// Checked: each datagram's outcome is the one its bytes call for; an
// emitted frame is the payload with its whole 16-byte blocks decrypted and
// the tail as sent; no payload passes undecrypted once a stream is
// configured; the counters add up; decoded PCM is whole float frames at
// 44.1 kHz.

#include "fuzz/support/FuzzSupport.h"

#include "airplay/Crypto.h"
#include "media/AudioDecoder.h"
#include "media/AudioReceiver.h"

#include <QtEndian>

using namespace velmarinth;
using namespace velmarinth::fuzz;

namespace {

const QByteArray kKey = QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
const QByteArray kIv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");

qsizetype headerLength(const QByteArray &d)
{
    const auto *p = reinterpret_cast<const uchar *>(d.constData());
    const qsizetype cc = p[0] & 0x0F;
    qsizetype length = 12 + 4 * cc;
    if ((p[0] & 0x10) && d.size() > 16 + 4 * cc)
        length += 4 + 4 * qsizetype(qFromBigEndian<quint16>(p + 12 + 4 * cc + 2));
    return length;
}

} // namespace

VELMARINTH_FUZZ_PROCESS_INITIALIZER()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    const int keyMode = in.u8() & 3;
    static const int codecs[] = {AudioDecoder::kCodecAlac, AudioDecoder::kCodecAacEld, 4, 0};
    static const int rates[] = {44100, 48000, 8000, 192000, 7999, 0, -1, 96000};
    const uint8_t c = in.u8(), r = in.u8(), ch = in.u8(), s = in.u8();
    const int codecType = codecs[c % 4] ? codecs[c % 4] : int(c);
    const int sampleRate = rates[r % 8];
    const int channels = ch < 200 ? 1 + ch % 2 : int(int8_t(ch));
    const int samplesPerFrame = s < 200 ? (s & 1 ? 352 : 480) : int(s) * 64;

    AudioReceiver receiver;
    AudioDecoder decoder;
    if (keyMode == 1 || keyMode == 3)
        receiver.setEncryptionKeys(kKey, kIv);
    else if (keyMode == 2)
        receiver.setEncryptionKeys(kKey.left(15), kIv);
    if (keyMode == 1 || keyMode == 2)
        receiver.configureCodec(codecType, sampleRate, channels, samplesPerFrame);
    decoder.configure(codecType, sampleRate, channels, samplesPerFrame);

    QByteArray lastFrame;
    int frames = 0;
    QObject::connect(&receiver, &AudioReceiver::audioFrameReceived, [&](const QByteArray &frame, uint32_t) {
        lastFrame = frame;
        ++frames;
        decoder.decode(frame);
    });
    QObject::connect(&decoder, &AudioDecoder::audioDecoded, [](const QByteArray &pcm, int rate, int channelCount) {
        FUZZ_CHECK(rate == AudioDecoder::kOutputRate);
        FUZZ_CHECK(channelCount >= 1 && channelCount <= 8);
        FUZZ_CHECK(pcm.size() % (4 * channelCount) == 0);
    });

    quint64 headersRead = 0;
    for (int n = 0; !in.empty() && n < 64; ++n) {
        const QByteArray datagram = in.record();
        const int framesBefore = frames;
        const AudioReceiver::Outcome outcome = receiver.processPacket(datagram);
        if (datagram.size() < 12) {
            FUZZ_CHECK(outcome == AudioReceiver::Outcome::TooShort);
            continue;
        }
        const qsizetype header = headerLength(datagram);
        if (header >= datagram.size()) {
            FUZZ_CHECK(outcome == AudioReceiver::Outcome::HeaderCoversAll);
            continue;
        }
        ++headersRead;
        FUZZ_CHECK(outcome != AudioReceiver::Outcome::TooShort && outcome != AudioReceiver::Outcome::HeaderCoversAll);
        if (outcome != AudioReceiver::Outcome::Emitted) {
            FUZZ_CHECK(frames == framesBefore);
            FUZZ_CHECK(outcome != AudioReceiver::Outcome::DecryptFailed);
            if (outcome == AudioReceiver::Outcome::NoValidKey)
                FUZZ_CHECK(keyMode == 2);
            if (outcome == AudioReceiver::Outcome::PayloadTooShort)
                FUZZ_CHECK(datagram.size() - header < 2);
            continue;
        }
        FUZZ_CHECK(keyMode != 2);
        FUZZ_CHECK(frames == framesBefore + 1);
        const QByteArray payload = datagram.mid(header);
        FUZZ_CHECK(lastFrame.size() == payload.size());
        const qsizetype whole = payload.size() / 16 * 16;
        FUZZ_CHECK(lastFrame.mid(whole) == payload.mid(whole));
        if (keyMode == 0) {
            FUZZ_CHECK(lastFrame == payload);
        } else if (whole > 0) {
            const crypto::Bytes plain = crypto::aes128_cbc_decrypt(
                reinterpret_cast<const uint8_t *>(kKey.constData()), reinterpret_cast<const uint8_t *>(kIv.constData()),
                reinterpret_cast<const uint8_t *>(payload.constData()), size_t(whole));
            FUZZ_CHECK(lastFrame.left(whole) == toQ(plain));
        }
    }
    const AudioReceiver::Counters counters = receiver.counters();
    FUZZ_CHECK(counters.received == headersRead);
    FUZZ_CHECK(counters.deduped + quint64(frames) + counters.droppedNoKey <= counters.received);
    FUZZ_CHECK(counters.decryptFailures == 0 && counters.droppedFromQueue == 0);
    if (keyMode == 1 || keyMode == 3)
        FUZZ_CHECK(counters.decrypted == quint64(frames));
    return 0;
}
