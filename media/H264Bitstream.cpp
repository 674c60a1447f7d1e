/*
 * Reads picture size and parameter sets out of H.264 headers and rewrites length-prefixed access
 * units as Annex B. parseSps strips the escape bytes first and then walks the fields with
 * BitReader, whose exceptions it catches, so malformed input ends in a default SpsInfo rather than
 * a throw. parseAvcC yields the SPS and PPS that annexBPrefixSize and the converters take. For the
 * in-place conversion, the caller first asks annexBPrefixSize how much room to leave in front of
 * the data; avccToAnnexB does both steps on a fresh buffer.
 */
#include "media/H264Bitstream.h"

#include "media/VideoReceiverLog_p.h"

#include <climits>
#include <cstring>
#include <stdexcept>

namespace velmarinth::media {
namespace {

constexpr char kStartCode[4] = {0, 0, 0, 1};

// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
std::uint32_t readBe32(const std::uint8_t *p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Profiles whose SPS carries chroma format, bit depths and scaling lists.
bool hasChromaInfo(std::uint32_t profile)
{
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

// Reads a list only to move past it, since later fields start where it ends. The values still have
// to be tracked: a next scale of 0 ends the coded deltas early, so a first delta of -8 (8 - 8 = 0)
// means one code is read instead of 16 or 64.
void skipScalingList(BitReader &bits, int entries)
{
    std::int64_t lastScale = 8;
    std::int64_t nextScale = 8;
    for (int j = 0; j < entries && nextScale != 0; ++j) {
        const std::int64_t delta = bits.readSe();
        // C++ remainders keep the sign, so 256 is added and the remainder taken again: 8 with a
        // delta of -10 gives -2, which wraps to 254.
        nextScale = ((lastScale + delta) % 256 + 256) % 256;
        if (nextScale != 0)
            lastScale = nextScale;
    }
}

} // namespace

// Takes bits from the most significant end of each byte, for n up to 32. The length is checked
// before the first bit, so a throw leaves the position unchanged. At bit position 10 it reads byte
// 1 with a shift of 7 - 2 = 5.
std::uint32_t BitReader::readBits(int n)
{
    if (n <= 0)
        return 0;
    if (std::size_t(n) > bitsLeft())
        throw std::runtime_error("BitReader: out of data");
    std::uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint8_t byte = m_data[m_bitPos >> 3];
        value = (value << 1) | ((byte >> (7 - (m_bitPos & 7))) & 1u);
        ++m_bitPos;
    }
    return value;
}

// Counts zeros up to the first 1 bit, then reads as many suffix bits. For 00101 there are two
// zeros and the suffix 01, giving 1 + (4 - 1) = 4.
std::uint64_t BitReader::readUe()
{
    int zeros = 0;
    while (!readBit()) {
        // The cap bounds the work on a run of zeros and keeps results below 2^33, which parseSps
        // relies on in its size arithmetic.
        if (++zeros > 32)
            throw std::runtime_error("Exp-Golomb: too many leading zeros");
    }
    if (zeros == 0)
        return 0;
    const std::uint64_t suffix = zeros == 32 ? (std::uint64_t(readBits(16)) << 16) | readBits(16) : readBits(zeros);
    return suffix + ((std::uint64_t(1) << zeros) - 1);
}

std::int64_t BitReader::readSe()
{
    const std::uint64_t k = readUe();
    // 1, 2, 3, 4, ... map to 1, -1, 2, -2, ...
    const std::int64_t magnitude = std::int64_t((k + 1) / 2);
    // k = 3 has magnitude 2 and is odd, giving 2; k = 4 also has magnitude 2 but is even, giving
    // -2.
    return (k & 1) ? magnitude : -magnitude;
}

// Drops the 03 from each 00 00 03, so 00 00 03 01 becomes 00 00 01. The scan resumes after the 03,
// and the zeros already copied do not count towards the next match.
QByteArray removeEmulationPrevention(const std::uint8_t *data, std::size_t size)
{
    QByteArray out;
    out.reserve(qsizetype(size));
    std::size_t i = 0;
    while (i < size) {
        if (i + 2 < size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 3) {
            out.append(char(0));
            out.append(char(0));
            i += 3;
        } else {
            out.append(char(data[i]));
            ++i;
        }
    }
    return out;
}

SpsInfo parseSps(const QByteArray &sps)
{
    SpsInfo info;
    // More than three bytes in leaves at least three after stripping, so the header byte below
    // exists.
    if (sps.size() <= 3)
        return info;
    const QByteArray rbsp =
        removeEmulationPrevention(reinterpret_cast<const std::uint8_t *>(sps.constData()), std::size_t(sps.size()));
    // The low five bits of the first byte are the NAL unit type; 7 is a sequence parameter set.
    if ((std::uint8_t(rbsp[0]) & 0x1F) != 7)
        return info;

    try {
        BitReader bits(reinterpret_cast<const std::uint8_t *>(rbsp.constData()) + 1, std::size_t(rbsp.size()) - 1);
        const std::uint32_t profile = bits.readBits(8);
        bits.skipBits(8); // constraint flags
        bits.skipBits(8); // level_idc
        (void)bits.readUe(); // seq_parameter_set_id

        // Profiles that do not carry the field are 4:2:0, which is format 1.
        std::uint64_t chromaFormat = 1;
        bool separateColourPlane = false;
        if (hasChromaInfo(profile)) {
            chromaFormat = bits.readUe();
            if (chromaFormat > 3)
                throw std::runtime_error("chroma_format_idc out of range");
            if (chromaFormat == 3)
                separateColourPlane = bits.readBit();
            (void)bits.readUe(); // bit_depth_luma_minus8
            (void)bits.readUe(); // bit_depth_chroma_minus8
            bits.skipBits(1);    // qpprime_y_zero_transform_bypass_flag
            if (bits.readBit()) { // seq_scaling_matrix_present_flag
                // The first six lists have 16 entries and the rest 64; 4:4:4 has four more of the
                // large ones.
                const int lists = chromaFormat == 3 ? 12 : 8;
                for (int i = 0; i < lists; ++i) {
                    if (bits.readBit())
                        skipScalingList(bits, i < 6 ? 16 : 64);
                }
            }
        }

        (void)bits.readUe(); // log2_max_frame_num_minus4
        const std::uint64_t pocType = bits.readUe();
        if (pocType == 0) {
            (void)bits.readUe(); // log2_max_pic_order_cnt_lsb_minus4
        } else if (pocType == 1) {
            bits.skipBits(1);    // delta_pic_order_always_zero_flag
            (void)bits.readSe(); // offset_for_non_ref_pic
            (void)bits.readSe(); // offset_for_top_to_bottom_field
            const std::uint64_t cycle = bits.readUe();
            // Each entry takes at least one bit, so running out of data ends
            // a hostile count quickly.
            for (std::uint64_t i = 0; i < cycle; ++i)
                (void)bits.readSe();
        }

        (void)bits.readUe(); // max_num_ref_frames
        bits.skipBits(1);    // gaps_in_frame_num_value_allowed_flag
        const std::uint64_t widthMbsMinus1 = bits.readUe();
        const std::uint64_t heightMapUnitsMinus1 = bits.readUe();
        const bool frameMbsOnly = bits.readBit();
        if (!frameMbsOnly)
            bits.skipBits(1); // mb_adaptive_frame_field_flag
        bits.skipBits(1);     // direct_8x8_inference_flag
        std::uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
        if (bits.readBit()) {
            cropLeft = bits.readUe();
            cropRight = bits.readUe();
            cropTop = bits.readUe();
            cropBottom = bits.readUe();
        }

        // Separately coded colour planes are cropped like monochrome, in single luma samples
        // across.
        const std::uint64_t chromaArrayType = separateColourPlane ? 0 : chromaFormat;
        const std::int64_t fieldFactor = frameMbsOnly ? 1 : 2;
        const std::int64_t cropUnitX = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
        const std::int64_t cropUnitY = chromaArrayType == 1 ? 2 * fieldFactor : fieldFactor;

        // Every field is below 2^33, so these products stay far inside 64 bits.
        const std::int64_t width =
            std::int64_t(widthMbsMinus1 + 1) * 16 - cropUnitX * std::int64_t(cropLeft + cropRight);
        // For 1080 lines, 68 map units give 1088 and a bottom crop of 4 in units of 2 removes 8.
        // With field coding, 34 units are doubled to the same 1088 and the crop unit becomes 4.
        const std::int64_t height = fieldFactor * std::int64_t(heightMapUnitsMinus1 + 1) * 16
            - cropUnitY * std::int64_t(cropTop + cropBottom);
        // Checked while still 64-bit, because the conversion to int below would change an
        // oversized value.
        if (width > INT_MAX || height > INT_MAX || width < INT_MIN || height < INT_MIN)
            throw std::runtime_error("picture size out of range");

        info.width = int(width);
        info.height = int(height);
        info.valid = true;
        qCInfo(lcMediaVideoRx).noquote().nospace()
            << "SPS parsed: profile=" << profile << " mbs=" << (widthMbsMinus1 + 1) << "x" << (heightMapUnitsMinus1 + 1)
            << " crop=(" << cropLeft << "," << cropRight << "," << cropTop << "," << cropBottom << ")"
            << " chroma=" << chromaFormat << " frameMbsOnly=" << (frameMbsOnly ? 1 : 0) << " => resolution "
            << info.width << "x" << info.height;
    } catch (const std::exception &e) {
        qCWarning(lcMediaVideoRx).noquote() << "SPS parse failed:" << e.what();
        return SpsInfo{};
    }
    return info;
}

// Byte 5 holds the SPS count in its low five bits, the SPS entries start at byte 6, and a PPS
// count byte and its entries follow. Each entry has a two-byte big-endian length. Data that ends
// early yields whatever was complete by then, so either set may be empty.
AvcCParameterSets parseAvcC(const std::uint8_t *data, std::size_t size)
{
    AvcCParameterSets result;
    if (size <= 6)
        return result;

    // Reads `count` entries from pos; each complete one replaces `last`. A
    // length field that does not fit, or an entry that runs past the end,
    // ends the list (in the second case after the length field).
    const auto readEntries = [&](std::size_t &pos, unsigned count, QByteArray &last) {
        for (unsigned i = 0; i < count; ++i) {
            if (pos + 2 > size)
                return;
            const std::size_t length = (std::size_t(data[pos]) << 8) | data[pos + 1];
            pos += 2;
            if (pos + length > size)
                return;
            last = QByteArray(reinterpret_cast<const char *>(data + pos), qsizetype(length));
            pos += length;
        }
    };

    std::size_t pos = 6;
    readEntries(pos, data[5] & 0x1Fu, result.sps);
    if (pos >= size)
        return result;
    const unsigned ppsCount = data[pos];
    ++pos;
    readEntries(pos, ppsCount, result.pps);
    return result;
}

// The 8 is two four-byte start codes: an SPS of 20 bytes and a PPS of 5 need 33. Without both
// sets, or for a non-IDR unit, nothing is put in front.
qsizetype annexBPrefixSize(bool isIDR, const QByteArray &sps, const QByteArray &pps)
{
    return isIDR && !sps.isEmpty() && !pps.isEmpty() ? 8 + sps.size() + pps.size() : 0;
}

// Works without moving payload because a four-byte length is replaced by a four-byte start code.
// The buffer must hold the prefix room followed by the length-prefixed units, so prefix must not
// exceed its size.
void avccToAnnexBInPlace(QByteArray &buffer, qsizetype prefix, bool isIDR, const QByteArray &sps,
                         const QByteArray &pps)
{
    std::uint8_t *data = reinterpret_cast<std::uint8_t *>(buffer.data());
    // The sets are copied only if the room left matches their size exactly, so the copies cannot
    // run into the first unit.
    if (prefix > 0 && prefix == annexBPrefixSize(isIDR, sps, pps)) {
        std::memcpy(data, kStartCode, 4);
        std::memcpy(data + 4, sps.constData(), std::size_t(sps.size()));
        std::memcpy(data + 4 + sps.size(), kStartCode, 4);
        std::memcpy(data + 8 + sps.size(), pps.constData(), std::size_t(pps.size()));
    }
    const std::uint64_t size = std::uint64_t(buffer.size());
    std::uint64_t offset = std::uint64_t(prefix);
    if (size - offset < 4) {
        buffer.truncate(prefix);
        return;
    }
    for (;;) {
        const std::uint64_t length = readBe32(data + offset);
        // The sum is 64-bit, so even a length of 0xFFFFFFFF cannot wrap round and pass the check.
        if (length == 0 || offset + 4 + length > size)
            break;
        if (data[offset + 4] & 0x80) {
            qCDebug(lcMediaVideoRx) << "Invalid NAL (forbidden_zero_bit set) -- likely decryption error";
            // Units already converted and the prefix go too, so the caller gets an empty buffer,
            // not a partial picture.
            buffer.clear();
            return;
        }
        std::memcpy(data + offset, kStartCode, 4);
        // With no prefix, units of 5 and 3 bytes in a 16-byte buffer move the offset from 0 to 9
        // to 16, where the loop ends.
        offset += 4 + length;
        if (offset + 4 > size)
            break;
    }
    // Whatever follows the last converted unit (a zero length, a unit that
    // runs past the end, a few stray bytes) is cut off.
    buffer.truncate(qsizetype(offset));
}

QByteArray avccToAnnexB(const std::uint8_t *data, std::size_t size, bool isIDR, const QByteArray &sps,
                        const QByteArray &pps)
{
    const qsizetype prefix = annexBPrefixSize(isIDR, sps, pps);
    // Left uninitialised because the copy below fills the part after the prefix and the conversion
    // fills the prefix itself.
    QByteArray out(prefix + qsizetype(size), Qt::Uninitialized);
    if (size)
        std::memcpy(out.data() + prefix, data, size);
    avccToAnnexBInPlace(out, prefix, isIDR, sps, pps);
    return out;
}

} // namespace velmarinth::media
