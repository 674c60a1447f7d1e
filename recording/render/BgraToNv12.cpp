/*
 * Checks an image, sizes the output buffer and then walks the picture two rows at a time, because
 * one row of chroma serves two rows of luma. For a row pair the chosen SIMD kernel converts the
 * leading multiple of 16 pixels and reports where it stopped, and the scalar loop finishes from
 * there. Both use the same integer weights and rounding, so the point where one hands over to the
 * other leaves no seam. A weight or rounding term changed in one has to be changed in the other.
 */
#include "recording/render/BgraToNv12.h"

#include <QLoggingCategory>

#include <cstdint>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
// Gates the kernels, their dispatch and the processor check together, so other architectures build
// the scalar loop alone.
#define VELMARINTH_NV12_X86 1
#endif

Q_DECLARE_LOGGING_CATEGORY(lcLibavSource)

namespace velmarinth::recording {
namespace {

// Weights are in 1/256 steps, 128 rounds to nearest and 16 lifts black to its limited-range level.
// The weights add up to 220, so white gives (220 * 255 + 128) >> 8 = 219, plus 16 = 235, and black
// gives 16. The sum before the shift peaks at 56228, which still fits an unsigned 16-bit lane;
// larger weights could break the SIMD form.
inline uint8_t lumaOf(int r, int g, int b)
{
    return uint8_t(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

// Pixels [x0, x1) of two rows (x0 and x1 even) into Y and UV.
void convertPairsScalar(const uint8_t *row0, const uint8_t *row1, uint8_t *y0, uint8_t *y1, uint8_t *uv, int x0, int x1)
{
    // Handles one 2 x 2 block per step. Pixels lie in memory as B, G, R, A, so a[0] to a[3] are
    // the left pixel and a[4] to a[7] the right one; the alpha bytes are not read.
    for (int x = x0; x < x1; x += 2) {
        const uint8_t *a = row0 + 4 * x;
        const uint8_t *b = row1 + 4 * x;
        y0[x] = lumaOf(a[2], a[1], a[0]);
        y0[x + 1] = lumaOf(a[6], a[5], a[4]);
        y1[x] = lumaOf(b[2], b[1], b[0]);
        y1[x + 1] = lumaOf(b[6], b[5], b[4]);
        // Averages the four pixels before weighting them, with 2 added so that the division by 4
        // rounds to nearest: 10, 10, 11, 11 sum to 42 and give 11.
        const int r = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
        const int g = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
        const int bl = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
        // A block owns two luma columns and also two chroma bytes, so x indexes both planes.
        // Negative sums rely on an arithmetic shift, as _mm_srai_epi16 does in the kernel. Pure
        // red gives U = (-6630 + 128) >> 8 = -26, plus 128 = 102, and V = (28560 + 128) >> 8 =
        // 112, plus 128 = 240.
        uv[x] = uint8_t(((-26 * r - 87 * g + 112 * bl + 128) >> 8) + 128);
        uv[x + 1] = uint8_t(((112 * r - 102 * g - 10 * bl + 128) >> 8) + 128);
    }
}

#ifdef VELMARINTH_NV12_X86

// The 16-pixel kernel, written once and compiled for SSE2 and for AVX2
// (where the compiler encodes the same operations in their VEX forms).
#define VELMARINTH_NV12_KERNEL_BODY                                                                                    \
    const __m128i mask = _mm_set1_epi32(0xFF);                                                                          \
    const __m128i ones = _mm_set1_epi16(1);                                                                             \
    const __m128i ky_r = _mm_set1_epi16(47), ky_g = _mm_set1_epi16(157), ky_b = _mm_set1_epi16(16);                    \
    const __m128i k128 = _mm_set1_epi16(128), k16 = _mm_set1_epi16(16), k2 = _mm_set1_epi16(2);                        \
    const __m128i ku_r = _mm_set1_epi16(-26), ku_g = _mm_set1_epi16(-87), ku_b = _mm_set1_epi16(112);                  \
    const __m128i kv_r = _mm_set1_epi16(112), kv_g = _mm_set1_epi16(-102), kv_b = _mm_set1_epi16(-10);                 \
    for (int x = 0; x + 16 <= width; x += 16) {                                                                         \
        __m128i sumR[2], sumG[2], sumB[2]; /* 32-bit pair sums of both rows, 2 × 4 */                                  \
        for (int half = 0; half < 2; ++half) {                                                                          \
            sumR[half] = sumG[half] = sumB[half] = _mm_setzero_si128();                                                 \
        }                                                                                                               \
        for (int row = 0; row < 2; ++row) {                                                                             \
            const uint8_t *src = (row ? row1 : row0) + 4 * x;                                                           \
            uint8_t *ydst = (row ? y1 : y0) + x;                                                                        \
            __m128i yHalves[2];                                                                                         \
            for (int half = 0; half < 2; ++half) {                                                                      \
                const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 32 * half));               \
                const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 32 * half + 16));          \
                const __m128i b = _mm_packs_epi32(_mm_and_si128(p0, mask), _mm_and_si128(p1, mask));                  \
                const __m128i g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 8), mask),                          \
                                                  _mm_and_si128(_mm_srli_epi32(p1, 8), mask));                         \
                const __m128i r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 16), mask),                         \
                                                  _mm_and_si128(_mm_srli_epi32(p1, 16), mask));                        \
                __m128i yv = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, ky_r), _mm_mullo_epi16(g, ky_g)),         \
                                           _mm_add_epi16(_mm_mullo_epi16(b, ky_b), k128));                             \
                yHalves[half] = _mm_add_epi16(_mm_srli_epi16(yv, 8), k16);                                              \
                sumR[half] = _mm_add_epi32(sumR[half], _mm_madd_epi16(r, ones));                                        \
                sumG[half] = _mm_add_epi32(sumG[half], _mm_madd_epi16(g, ones));                                        \
                sumB[half] = _mm_add_epi32(sumB[half], _mm_madd_epi16(b, ones));                                        \
            }                                                                                                           \
            _mm_storeu_si128(reinterpret_cast<__m128i *>(ydst), _mm_packus_epi16(yHalves[0], yHalves[1]));             \
        }                                                                                                               \
        const __m128i rm = _mm_srli_epi16(_mm_add_epi16(_mm_packs_epi32(sumR[0], sumR[1]), k2), 2);                    \
        const __m128i gm = _mm_srli_epi16(_mm_add_epi16(_mm_packs_epi32(sumG[0], sumG[1]), k2), 2);                    \
        const __m128i bm = _mm_srli_epi16(_mm_add_epi16(_mm_packs_epi32(sumB[0], sumB[1]), k2), 2);                    \
        const __m128i u = _mm_add_epi16(                                                                                \
            _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(rm, ku_r), _mm_mullo_epi16(gm, ku_g)),          \
                                         _mm_add_epi16(_mm_mullo_epi16(bm, ku_b), k128)),                              \
                           8),                                                                                          \
            k128);                                                                                                      \
        const __m128i v = _mm_add_epi16(                                                                                \
            _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(rm, kv_r), _mm_mullo_epi16(gm, kv_g)),          \
                                         _mm_add_epi16(_mm_mullo_epi16(bm, kv_b), k128)),                              \
                           8),                                                                                          \
            k128);                                                                                                      \
        _mm_storeu_si128(reinterpret_cast<__m128i *>(uv + x), _mm_or_si128(u, _mm_slli_epi16(v, 8)));                  \
    }

// Returns the first pixel the kernel left for the scalar code.
int convertSse2(const uint8_t *row0, const uint8_t *row1, uint8_t *y0, uint8_t *y1, uint8_t *uv, int width)
{
    // The macro body refers to the parameters by name, so both wrappers must keep the same ones.
    // Luma sums can pass 32767, which is why they are shifted logically (srli), while chroma sums
    // are signed, stay within 16 bits and need the arithmetic srai. U goes into the low byte of a
    // lane and V into the high byte, which stores them as U, V. A width of 1366 returns 1360 and
    // leaves 6 pixels; for an even width the result is even, as the scalar loop requires.
    VELMARINTH_NV12_KERNEL_BODY
    return width - width % 16;
}

// The target attribute lets this one function use AVX2 instructions while the rest of the file
// keeps the baseline. It may run only on a processor that has them, which bestPath checks. The
// vectors stay 128 bits wide, so the pack steps keep pixel order without lane shuffles.
__attribute__((target("avx2"))) int convertAvx2(const uint8_t *row0, const uint8_t *row1, uint8_t *y0, uint8_t *y1,
                                                 uint8_t *uv, int width)
{
    VELMARINTH_NV12_KERNEL_BODY
    return width - width % 16;
}

#undef VELMARINTH_NV12_KERNEL_BODY

#endif

} // namespace

BgraToNv12::Path BgraToNv12::bestPath()
{
#ifdef VELMARINTH_NV12_X86
    // A function-local static, so the processor is asked once and concurrent first calls are
    // synchronised by the language.
    static const Path best = __builtin_cpu_supports("avx2") ? Path::Avx2 : Path::Sse2;
    return best;
#else
    return Path::Scalar;
#endif
}

bool BgraToNv12::convert(const QImage &image, QByteArray &out, QString *error) const
{
    return convert(image, out, error, Path::Auto);
}

bool BgraToNv12::convert(const QImage &image, QByteArray &out, QString *error, Path path) const
{
    // Returns false itself, so a failing check can report its reason and leave in one statement; a
    // null error pointer just drops the text.
    const auto failWith = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (image.isNull())
        return failWith(QStringLiteral("BgraToNv12: null image"));
    const int width = image.width();
    const int height = image.height();
    // Chroma is shared by 2 x 2 blocks, so an odd width or height would leave a block incomplete
    // and make the row pair loop read past the last row.
    if (width <= 0 || height <= 0 || (width & 1) || (height & 1)) {
        qCWarning(lcLibavSource).nospace() << "BgraToNv12: odd size " << width << "x" << height;
        return failWith(QStringLiteral("BgraToNv12: size must be even, got %1x%2").arg(width).arg(height));
    }

    // Declared outside the branch because src may point at it until the last row is read. An image
    // already in a usable format is read in place, with no copy.
    QImage converted;
    const QImage *src = &image;
    // These three formats share one 32-bit pixel layout and differ only in what alpha means. Alpha
    // is ignored here, so premultiplied colours are taken as stored.
    const QImage::Format format = image.format();
    if (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32
        && format != QImage::Format_ARGB32_Premultiplied) {
        converted = image.convertToFormat(QImage::Format_RGB32);
        if (converted.isNull())
            return failWith(QStringLiteral("BgraToNv12: cannot convert image format"));
        src = &converted;
    }

    // Widened before multiplying so that large sizes do not overflow int. Both sides are even, so
    // the division is exact: 1920 x 1080 gives 2073600 bytes of Y plus 1036800 of UV, 3110400 in
    // total.
    const qint64 bytes = qint64(width) * height * 3 / 2;
    try {
        out.resize(bytes);
    } catch (const std::bad_alloc &) {
        // The smallest valid frame, 2 x 2, needs 6 bytes, so an emptied buffer cannot match the
        // expected size and the check below reports the failure.
        out.clear();
    }
    if (out.size() != bytes)
        return failWith(QStringLiteral("BgraToNv12: cannot allocate %1 bytes").arg(bytes));

    if (path == Path::Auto)
        path = bestPath();
#ifndef VELMARINTH_NV12_X86
    // Without the kernels a request for Sse2 or Avx2 falls back to the scalar loop instead of
    // failing.
    path = Path::Scalar;
#endif

    // Taken after the resize, which may move the buffer; out must not be resized again while the
    // plane pointers are in use.
    uint8_t *yPlane = reinterpret_cast<uint8_t *>(out.data());
    uint8_t *uvPlane = yPlane + qint64(width) * height;
    for (int row = 0; row < height; row += 2) {
        // Source rows go through constScanLine, which respects the image's own row stride, while
        // the output planes are packed at exactly width bytes per row.
        const uint8_t *row0 = src->constScanLine(row);
        const uint8_t *row1 = src->constScanLine(row + 1);
        uint8_t *y0 = yPlane + qint64(row) * width;
        uint8_t *y1 = y0 + width;
        // A chroma row holds width / 2 pairs of two bytes, so it is width bytes long too; luma
        // rows 2 and 3 share chroma row 1.
        uint8_t *uv = uvPlane + qint64(row / 2) * width;
        int done = 0;
#ifdef VELMARINTH_NV12_X86
        if (path == Path::Avx2)
            done = convertAvx2(row0, row1, y0, y1, uv, width);
        else if (path == Path::Sse2)
            done = convertSse2(row0, row1, y0, y1, uv, width);
#endif
        // On the scalar path done is still 0 and this converts the whole row pair; for a width
        // divisible by 16 after a kernel it does nothing.
        convertPairsScalar(row0, row1, y0, y1, uv, done, width);
    }
    return true;
}

} // namespace velmarinth::recording
