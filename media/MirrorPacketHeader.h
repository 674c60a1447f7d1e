#pragma once
// The 128-byte header in front of every packet of the mirroring stream.
// Multi-byte fields are little-endian; only the fields below are read.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmarinth::media {

enum class MirrorPacketType : std::uint8_t {
    Video = 0,           // encrypted AVCC access unit
    CodecData = 1,       // avcC record (or an HEVC description, refused)
    Heartbeat = 2,
    StreamingReport = 5,
};

struct MirrorPacketHeader {
    static constexpr std::size_t kSize = 128;
    // Video packets: exactly this option value marks an IDR access unit.
    static constexpr std::uint8_t kIdrOption = 0x10;

    std::uint32_t payloadSize = 0; // bytes 0-3
    std::uint8_t type = 0;         // byte 4 (MirrorPacketType)
    std::uint8_t option = 0;       // byte 5
    std::uint64_t timestamp = 0;   // bytes 8-15, not used
    float sourceWidth = 0;         // bytes 16-19, logged only
    float sourceHeight = 0;        // bytes 20-23, logged only
    float width = 0;               // bytes 56-59, fallback when the SPS cannot be parsed
    float height = 0;              // bytes 60-63

    static MirrorPacketHeader parse(const std::uint8_t *bytes)
    {
        MirrorPacketHeader h;
        h.payloadSize = std::uint32_t(bytes[0]) | (std::uint32_t(bytes[1]) << 8) | (std::uint32_t(bytes[2]) << 16)
            | (std::uint32_t(bytes[3]) << 24);
        h.type = bytes[4];
        h.option = bytes[5];
        for (int i = 7; i >= 0; --i)
            h.timestamp = (h.timestamp << 8) | bytes[8 + i];
        h.sourceWidth = readFloat(bytes + 16);
        h.sourceHeight = readFloat(bytes + 20);
        h.width = readFloat(bytes + 56);
        h.height = readFloat(bytes + 60);
        return h;
    }

    // A float size truncated toward zero. Values an int cannot hold (and
    // NaN) give 0, which every user treats as "no size".
    static int toInt(float value)
    {
        if (!std::isfinite(value) || value >= 2147483648.0f || value <= -2147483648.0f)
            return 0;
        return int(value);
    }

private:
    static float readFloat(const std::uint8_t *p)
    {
        const std::uint32_t bits =
            std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
};

} // namespace velmarinth::media
