#pragma once
// Three box-blur passes over a block of 32-bit pixels, the blur of the
// composite frame renderer and of the device raster.
//
// Each pass is a horizontal box pass into a scratch block followed by a
// vertical one back into the pixels. A pixel's window is the pixels at most
// `rad` away in that direction, clamped at the block's edges; red, green and
// blue are summed over the window and divided by the window's pixel count
// with truncation; alpha becomes 255. Three passes of radius k have the
// variance of a Gaussian of sigma = sqrt(k(k+1)), which is why one blur
// serves both painters.
//
// The window sums are kept running (one pixel in, one out), so a pass costs
// the same for any radius and gives exactly the bytes of summing each window
// anew.
//
// Threads: a scratch belongs to one caller at a time; the functions keep no
// other state.

#include <QtGlobal>

#include <cstdint>
#include <memory>

namespace velmarinth::recording {

// Memory a blur reuses between calls: the second pixel block, the column
// sums and the division table. Grows, never shrinks.
class BoxBlurScratch {
public:
    // Room for a block of width x height and a radius; false when the memory
    // cannot be had (nothing changes then).
    bool reserve(int width, int height, int rad);
    // Bytes held.
    qsizetype byteSize() const;

private:
    friend bool boxBlur3(uchar *, qsizetype, int, int, int, BoxBlurScratch &);
    std::unique_ptr<std::uint32_t[]> m_block;
    qsizetype m_blockPixels = 0;
    std::unique_ptr<std::int32_t[]> m_columnSums; // 3 per column
    int m_columns = 0;
    std::unique_ptr<std::uint64_t[]> m_reciprocals; // index = window size
    int m_maxWindow = 0;
};

// Blurs width x height pixels in place (rows bytesPerLine apart; each pixel a
// native 32-bit 0xAARRGGBB word, which is Qt's RGB32 and ARGB32 and the
// device's BGRA memory) with three passes of radius `rad`. True when done,
// also when there is nothing to do (rad <= 0, an empty block). False with
// the pixels untouched when the scratch cannot grow to the block.
bool boxBlur3(uchar *bits, qsizetype bytesPerLine, int width, int height, int rad, BoxBlurScratch &scratch);

} // namespace velmarinth::recording
