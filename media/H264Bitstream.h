#pragma once
// The small pieces of H.264 bitstream handling the mirroring receiver needs:
// reading Exp-Golomb coded fields, the picture size of a sequence parameter
// set, the parameter sets of an avcC record, and the conversion of a
// length-prefixed (AVCC) access unit into Annex-B.
//
// Everything here works on untrusted bytes from the network: reads never go
// past the input, lengths are computed in 64 bits, and sizes that do not fit
// an int make the result invalid instead of wrapping.
//
// Threads: free functions without shared state; safe from any thread.

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace velmarinth::media {

// Reads bits most significant first. Reading past the end throws
// std::runtime_error("BitReader: out of data").
class BitReader {
public:
    BitReader(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}

    // n in 0..32.
    std::uint32_t readBits(int n);
    bool readBit() { return readBits(1) != 0; }
    void skipBits(int n) { (void)readBits(n); }
    // Unsigned Exp-Golomb. More than 32 leading zeros throws
    // std::runtime_error("Exp-Golomb: too many leading zeros").
    std::uint64_t readUe();
    // Signed Exp-Golomb (same bit count as readUe).
    std::int64_t readSe();

    std::size_t bitsLeft() const { return m_size * 8 - m_bitPos; }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_bitPos = 0;
};

// Result of parseSps: the visible picture size after cropping.
struct SpsInfo {
    int width = 0;
    int height = 0;
    bool valid = false;
};

// Copies a NAL unit with every emulation-prevention byte removed (00 00 03
// becomes 00 00).
QByteArray removeEmulationPrevention(const std::uint8_t *data, std::size_t size);

// Parses one SPS NAL unit (with its one-byte NAL header, no start code).
// Invalid for a missing or short unit, a NAL type other than 7, a unit cut
// short, or a size that does not fit an int. Logs the parsed fields at info
// level, or "SPS parse failed:" with the reason as a warning.
SpsInfo parseSps(const QByteArray &sps);

struct AvcCParameterSets {
    QByteArray sps; // the last complete SPS entry, empty when none
    QByteArray pps; // the last complete PPS entry, empty when none
};

// The last SPS and PPS listed in an avcC record (each without start code).
AvcCParameterSets parseAvcC(const std::uint8_t *data, std::size_t size);

// Converts a decrypted AVCC access unit (32-bit big-endian unit lengths) into
// Annex-B with 4-byte start codes. An IDR unit with both parameter sets known
// starts with them. A zero length or a unit that runs past the end stops the
// conversion and keeps the units before it. A unit whose forbidden_zero_bit
// is set means the decryption went wrong: the whole access unit is dropped
// and the result is empty.
QByteArray avccToAnnexB(const std::uint8_t *data, std::size_t size, bool isIDR, const QByteArray &sps,
                        const QByteArray &pps);

// The same conversion without a copy, for a buffer that holds `prefix`
// free bytes and then the AVCC access unit: the parameter sets go into the
// free bytes (IDR units, when known; the prefix must then be
// annexBPrefixSize long, else 0), each 4-byte length becomes a start code
// and the buffer is cut where the conversion stops. A forbidden bit empties
// the buffer.
qsizetype annexBPrefixSize(bool isIDR, const QByteArray &sps, const QByteArray &pps);
void avccToAnnexBInPlace(QByteArray &buffer, qsizetype prefix, bool isIDR, const QByteArray &sps,
                         const QByteArray &pps);

} // namespace velmarinth::media
