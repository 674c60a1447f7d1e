/*
 * Blurs in place by alternating between the caller's pixels and a scratch block: rows are averaged
 * into the block, then columns are averaged from the block back into the pixels, three times over.
 * Both directions keep running sums and look up a reciprocal by the current window size, which
 * replaces a division per channel. The scratch must be reserved before its pointers are taken,
 * since growing replaces the buffers.
 */
#include "recording/render/BoxBlur.h"

#include <algorithm>
#include <new>

namespace velmarinth::recording {
namespace {

// Sums are at most 255 * window and windows at most 2 * 16384 + 1 pixels, so
// (sum * (floor(2^40 / n) + 1)) >> 40 is exactly sum / n truncated: the error
// term sum / 2^40 stays below 1 / n while 255 * n * n < 2^40.
constexpr int kReciprocalShift = 40;

// The 1 added to the table entry keeps exact multiples from falling one short. For sum 30 and
// window 3, the plain floor would give 10 * 2^40 - 10, which shifts down to 9; with the added 1
// the result is 10. The sum must not be negative, because it is widened to unsigned.
inline std::uint32_t divide(std::int32_t sum, std::uint64_t reciprocal)
{
    return std::uint32_t((std::uint64_t(sum) * reciprocal) >> kReciprocalShift);
}

// No clamping is needed, as an average of bytes cannot exceed 255.
inline std::uint32_t packed(std::uint32_t r, std::uint32_t g, std::uint32_t b)
{
    return 0xff000000u | (r << 16) | (g << 8) | b;
}

// One row: src -> dst (both width pixels), window radius rad.
void horizontalPass(const std::uint32_t *src, std::uint32_t *dst, int width, int rad, const std::uint64_t *rec)
{
    // Starts with the window of pixel 0, which is cut off on the left and holds pixels 0 to rad,
    // or the whole row if that is shorter.
    std::int32_t r = 0, g = 0, b = 0;
    const int firstHi = std::min(rad, width - 1);
    for (int x = 0; x <= firstHi; ++x) {
        const std::uint32_t p = src[x];
        r += (p >> 16) & 0xff;
        g += (p >> 8) & 0xff;
        b += p & 0xff;
    }
    for (int x = 0; x < width; ++x) {
        const int lo = std::max(0, x - rad);
        const int hi = std::min(x + rad, width - 1);
        // Near an edge the window has fewer pixels and the divisor shrinks with it: with rad 2 in
        // a wide row, x = 0 averages 3 pixels and x = 2 averages 5.
        const std::uint64_t k = rec[hi - lo + 1];
        dst[x] = packed(divide(r, k), divide(g, k), divide(b, k));
        // Slides the window on for x + 1, after the current pixel is written. The leaving pixel is
        // read from src again at that point, so src and dst must not overlap.
        const int in = x + rad + 1;
        if (in < width) {
            const std::uint32_t p = src[in];
            r += (p >> 16) & 0xff;
            g += (p >> 8) & 0xff;
            b += p & 0xff;
        }
        const int out = x - rad;
        if (out >= 0) {
            const std::uint32_t p = src[out];
            r -= (p >> 16) & 0xff;
            g -= (p >> 8) & 0xff;
            b -= p & 0xff;
        }
    }
}

// A sign of 1 lets a row enter the column windows and -1 takes it out.
inline void addRow(std::int32_t *sums, const std::uint32_t *row, int width, int sign)
{
    for (int x = 0; x < width; ++x) {
        const std::uint32_t p = row[x];
        sums[3 * x] += sign * std::int32_t((p >> 16) & 0xff);
        sums[3 * x + 1] += sign * std::int32_t((p >> 8) & 0xff);
        sums[3 * x + 2] += sign * std::int32_t(p & 0xff);
    }
}

} // namespace

// Each buffer grows independently, and its recorded capacity changes only once the new memory is
// there, so the two agree even after a failed call. Old contents are not carried over.
bool BoxBlurScratch::reserve(int width, int height, int rad)
{
    const qsizetype pixels = qsizetype(width) * height;
    const int window = 2 * rad + 1;
    if (pixels > m_blockPixels) {
        std::unique_ptr<std::uint32_t[]> block(new (std::nothrow) std::uint32_t[size_t(pixels)]);
        if (!block)
            return false;
        m_block = std::move(block);
        m_blockPixels = pixels;
    }
    if (width > m_columns) {
        std::unique_ptr<std::int32_t[]> sums(new (std::nothrow) std::int32_t[size_t(width) * 3]);
        if (!sums)
            return false;
        m_columnSums = std::move(sums);
        m_columns = width;
    }
    if (window > m_maxWindow) {
        std::unique_ptr<std::uint64_t[]> rec(new (std::nothrow) std::uint64_t[size_t(window) + 1]);
        if (!rec)
            return false;
        // The table is indexed directly by window size, hence one extra entry; 0 is not a valid
        // window. Entries do not depend on the radius, so a table built for a large radius also
        // serves smaller ones.
        rec[0] = 0;
        for (int n = 1; n <= window; ++n)
            rec[n] = ((std::uint64_t(1) << kReciprocalShift) / std::uint64_t(n)) + 1;
        m_reciprocals = std::move(rec);
        m_maxWindow = window;
    }
    return true;
}

qsizetype BoxBlurScratch::byteSize() const
{
    return m_blockPixels * 4 + qsizetype(m_columns) * 12 + (m_maxWindow > 0 ? qsizetype(m_maxWindow + 1) * 8 : 0);
}

bool boxBlur3(uchar *bits, qsizetype bytesPerLine, int width, int height, int rad, BoxBlurScratch &scratch)
{
    if (!bits || rad <= 0 || width <= 0 || height <= 0)
        return true;
    // A window never needs to reach further than the block itself.
    rad = std::min(rad, std::max(width, height));
    // Runs before any pixel is written, which is what leaves the picture untouched on failure. The
    // capped radius also bounds the table: a 100 x 50 block with radius 5000 is treated as radius
    // 100, a window of 201.
    if (!scratch.reserve(width, height, rad))
        return false;
    std::uint32_t *block = scratch.m_block.get();
    std::int32_t *sums = scratch.m_columnSums.get();
    const std::uint64_t *rec = scratch.m_reciprocals.get();
    const auto row = [&](int y) { return reinterpret_cast<std::uint32_t *>(bits + qsizetype(y) * bytesPerLine); };

    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < height; ++y)
            horizontalPass(row(y), block + qsizetype(y) * width, width, rad, rec);

        // Cleared in each pass because the sums still hold the bottom rows of the previous one.
        std::fill(sums, sums + qsizetype(width) * 3, 0);
        const int firstHi = std::min(rad, height - 1);
        for (int y = 0; y <= firstHi; ++y)
            addRow(sums, block + qsizetype(y) * width, width, 1);
        // The vertical pass moves row by row with one running sum per column and channel, so
        // memory is read in order instead of column by column. Entering and leaving rows come from
        // the scratch block, since the rows above y in the picture are already overwritten.
        for (int y = 0; y < height; ++y) {
            const int lo = std::max(0, y - rad);
            const int hi = std::min(y + rad, height - 1);
            const std::uint64_t k = rec[hi - lo + 1];
            std::uint32_t *dst = row(y);
            for (int x = 0; x < width; ++x)
                dst[x] = packed(divide(sums[3 * x], k), divide(sums[3 * x + 1], k), divide(sums[3 * x + 2], k));
            if (y + rad + 1 < height)
                addRow(sums, block + qsizetype(y + rad + 1) * width, width, 1);
            if (y - rad >= 0)
                addRow(sums, block + qsizetype(y - rad) * width, width, -1);
        }
    }
    return true;
}

} // namespace velmarinth::recording
