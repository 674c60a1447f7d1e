/*
 * Carries out copies, CPU uploads, mapping and clears directly on the texture memory. The public
 * operations first check their arguments, reporting a refusal through the error text and false,
 * and only then take the context's mutex and touch texels. The copies share copyRegion, which
 * handles both NV12 planes on top of copyRows; uploads use copyRows directly. These helpers
 * neither check nor lock, so they depend entirely on their callers. The mutex is not recursive, so
 * code holding it must not call another locking operation of the same context.
 */
#include "platform/gpu/ImmediateContext.h"

#include "platform/ErrorOut.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmarinth::platform::gpu {
namespace {

// For NV12 this is the size of a luma texel. A CbCr pair takes two bytes but spans two luma
// columns, so a chroma row has as many bytes as a luma row.
int bytesPerPixel(Format format)
{
    return format == Format::BGRA8 ? 4 : 1;
}

// The null test comes first, so callers may use the texture freely once this returns true.
bool validSubresource(const Texture *texture, int subresource)
{
    return texture && subresource >= 0 && subresource < texture->arraySize();
}

// Copies a rectangle of one plane: rows of `bytes` bytes.
void copyRows(std::uint8_t *dst, int dstPitch, const std::uint8_t *src, int srcPitch, std::size_t bytes, int rows)
{
    // Row offsets are computed in std::size_t, since a large slice times its pitch is big for an
    // int. Only the texel bytes are copied, leaving row padding alone, and memcpy requires that
    // source and destination rows do not overlap.
    for (int y = 0; y < rows; ++y)
        std::memcpy(dst + std::size_t(y) * dstPitch, src + std::size_t(y) * srcPitch, bytes);
}

// Copies the box of src's slice to (x, y) of dst's slice, both planes for NV12.
void copyRegion(Texture *dst, int dstSlice, int x, int y, const Texture *src, int srcSlice, const Box &box)
{
    // Expects equal formats, a box inside both textures and, for NV12, even coordinates and sizes.
    // The source's texel size is used for both sides.
    const int bpp = bytesPerPixel(src->format());
    const int w = box.right - box.left;
    const int h = box.bottom - box.top;
    copyRows(dst->plane(dstSlice, 0) + std::size_t(y) * dst->rowPitch() + std::size_t(x) * bpp, dst->rowPitch(),
             src->plane(srcSlice, 0) + std::size_t(box.top) * src->rowPitch() + std::size_t(box.left) * bpp,
             src->rowPitch(), std::size_t(w) * bpp, h);
    // Vertical positions are halved but horizontal ones are not, as the byte offset of a pair
    // equals its even luma column. Copying the box 64,32 to 128,64 to (0, 16) moves 32 luma rows
    // of 64 bytes, then 16 chroma rows from chroma row 16 to chroma row 8.
    if (src->format() == Format::NV12) {
        // CbCr pairs: half the rows, the same bytes per row as Y.
        copyRows(dst->plane(dstSlice, 1) + std::size_t(y / 2) * dst->rowPitch() + std::size_t(x), dst->rowPitch(),
                 src->plane(srcSlice, 1) + std::size_t(box.top / 2) * src->rowPitch() + std::size_t(box.left),
                 src->rowPitch(), std::size_t(w), h / 2);
    }
}

} // namespace

bool ImmediateContext::copyResource(Texture *dst, Texture *src, QString *error)
{
    if (!dst || !src) {
        setError(error, QStringLiteral("copyResource needs a source and a destination"));
        return false;
    }
    // Copying a texture onto itself would hand memcpy overlapping ranges.
    if (dst == src) {
        setError(error, QStringLiteral("copyResource: source and destination are the same texture"));
        return false;
    }
    // Equal size, format and slice count are what let the loop below copy whole slices without
    // bounds checks of its own.
    if (dst->width() != src->width() || dst->height() != src->height() || dst->format() != src->format()
        || dst->arraySize() != src->arraySize()) {
        setError(error, QStringLiteral("copyResource: %1x%2 format %3 (%4 slices) cannot take %5x%6 format %7 (%8 slices)")
                            .arg(dst->width()).arg(dst->height()).arg(std::uint32_t(dst->format())).arg(dst->arraySize())
                            .arg(src->width()).arg(src->height()).arg(std::uint32_t(src->format())).arg(src->arraySize()));
        return false;
    }
    // The checks above read only the description, which is fixed at creation, so the lock is
    // needed just for the texels.
    std::lock_guard<std::mutex> lock(m_protect);
    const Box whole{0, 0, src->width(), src->height()};
    for (int slice = 0; slice < src->arraySize(); ++slice)
        copyRegion(dst, slice, 0, 0, src, slice, whole);
    return true;
}

bool ImmediateContext::copySubresourceRegion(Texture *dst, int dstSubresource, int dstX, int dstY, Texture *src,
                                             int srcSubresource, const Box *srcBox, QString *error)
{
    if (!validSubresource(dst, dstSubresource) || !validSubresource(src, srcSubresource)) {
        setError(error, QStringLiteral("copySubresourceRegion: no such texture or sub-resource"));
        return false;
    }
    if (dst->format() != src->format()) {
        setError(error, QStringLiteral("copySubresourceRegion: formats %1 and %2 differ")
                            .arg(std::uint32_t(dst->format())).arg(std::uint32_t(src->format())));
        return false;
    }
    const Box box = srcBox ? *srcBox : Box{0, 0, src->width(), src->height()};
    const int w = box.right - box.left;
    const int h = box.bottom - box.top;
    // Requiring w and h of at least 1 refuses empty and inverted boxes, which copyRegion would
    // otherwise turn into huge unsigned byte counts.
    if (box.left < 0 || box.top < 0 || w < 1 || h < 1 || box.right > src->width() || box.bottom > src->height()
        || dstX < 0 || dstY < 0 || dstX + w > dst->width() || dstY + h > dst->height()) {
        setError(error, QStringLiteral("copySubresourceRegion: region %1,%2 %3x%4 to %5,%6 does not fit %7x%8 -> %9x%10")
                            .arg(box.left).arg(box.top).arg(w).arg(h).arg(dstX).arg(dstY)
                            .arg(src->width()).arg(src->height()).arg(dst->width()).arg(dst->height()));
        return false;
    }
    // The OR of all six values has its lowest bit set as soon as one of them is odd. Even left and
    // width make the right edge even too.
    if (src->format() == Format::NV12 && ((box.left | box.top | w | h | dstX | dstY) & 1)) {
        setError(error, QStringLiteral("copySubresourceRegion: NV12 regions must be even"));
        return false;
    }
    if (dst == src && dstSubresource == srcSubresource) {
        // Copies within one slice are allowed if the rectangles are disjoint. Edges are exclusive,
        // so moving the box 0,0 to 64,64 to x = 64 passes: 64 < 64 is false.
        const bool overlap = dstX < box.right && box.left < dstX + w && dstY < box.bottom && box.top < dstY + h;
        if (overlap) {
            setError(error, QStringLiteral("copySubresourceRegion: source and destination overlap"));
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(m_protect);
    copyRegion(dst, dstSubresource, dstX, dstY, src, srcSubresource, box);
    return true;
}

bool ImmediateContext::updateSubresource(Texture *dst, int dstSubresource, const Box *box, const void *data,
                                         int srcRowPitch, QString *error)
{
    if (!validSubresource(dst, dstSubresource) || !data) {
        setError(error, QStringLiteral("updateSubresource: no texture, sub-resource or data"));
        return false;
    }
    const Box b = box ? *box : Box{0, 0, dst->width(), dst->height()};
    const int w = b.right - b.left;
    const int h = b.bottom - b.top;
    if (b.left < 0 || b.top < 0 || w < 1 || h < 1 || b.right > dst->width() || b.bottom > dst->height()) {
        setError(error, QStringLiteral("updateSubresource: box %1,%2 %3x%4 lies outside the %5x%6 texture")
                            .arg(b.left).arg(b.top).arg(w).arg(h).arg(dst->width()).arg(dst->height()));
        return false;
    }
    // A box is refused for NV12 even if it covers the whole texture; pass null instead.
    if (dst->format() == Format::NV12 && box) {
        setError(error, QStringLiteral("updateSubresource: NV12 textures are updated whole"));
        return false;
    }
    const int bpp = bytesPerPixel(dst->format());
    // The pitch may exceed the row, for padded sources, but not fall short of it, which also rules
    // out zero and negative pitches.
    if (srcRowPitch < w * bpp) {
        setError(error, QStringLiteral("updateSubresource: row pitch %1 is shorter than a row of %2 bytes")
                            .arg(srcRowPitch).arg(w * bpp));
        return false;
    }
    std::lock_guard<std::mutex> lock(m_protect);
    const auto *src = static_cast<const std::uint8_t *>(data);
    copyRows(dst->plane(dstSubresource, 0) + std::size_t(b.top) * dst->rowPitch() + std::size_t(b.left) * bpp,
             dst->rowPitch(), src, srcRowPitch, std::size_t(w) * bpp, h);
    // The chroma source starts after h rows at the caller's pitch, not the texture's. With 1080
    // rows at pitch 1920 that is byte 2073600, followed by 540 chroma rows.
    if (dst->format() == Format::NV12)
        copyRows(dst->plane(dstSubresource, 1), dst->rowPitch(), src + std::size_t(srcRowPitch) * h, srcRowPitch,
                 std::size_t(w), h / 2);
    return true;
}

bool ImmediateContext::map(Texture *texture, int subresource, MapMode mode, MappedSubresource *mapped, QString *error)
{
    if (!validSubresource(texture, subresource) || !mapped) {
        setError(error, QStringLiteral("map: no texture or sub-resource"));
        return false;
    }
    const TextureDesc &d = texture->desc();
    // ReadWrite sets both flags and so needs both CPU access bits.
    const bool wantsRead = mode != MapMode::Write;
    const bool wantsWrite = mode != MapMode::Read;
    if (d.usage != Usage::Staging || (wantsRead && !(d.cpuAccessFlags & CpuAccessRead))
        || (wantsWrite && !(d.cpuAccessFlags & CpuAccessWrite))) {
        setError(error, QStringLiteral("map: the texture has no CPU %1 access (only staging textures map)")
                            .arg(wantsRead ? QStringLiteral("read") : QStringLiteral("write")));
        return false;
    }
    // The lock covers only filling in the result and is released on return; reads and writes
    // through the pointer happen outside it.
    std::lock_guard<std::mutex> lock(m_protect);
    mapped->data = texture->plane(subresource, 0);
    mapped->rowPitch = texture->rowPitch();
    mapped->depthPitch = int(texture->slicePitch());
    return true;
}

// Since map keeps no record of what is mapped, there is no count or lock to release here either.
void ImmediateContext::unmap(Texture *, int)
{
    // The memory is the CPU's already; nothing to write back.
}

bool ImmediateContext::clearRenderTarget(Texture *texture, int slice, const float rgba[4], QString *error)
{
    if (!validSubresource(texture, slice) || !rgba) {
        setError(error, QStringLiteral("clearRenderTarget: no texture or slice"));
        return false;
    }
    if (texture->format() != Format::BGRA8 || !(texture->desc().bindFlags & BindRenderTarget)) {
        setError(error, QStringLiteral("clearRenderTarget: the texture is not a BGRA render target"));
        return false;
    }
    // Clamps before scaling, so that out-of-range input cannot spill into a neighbouring channel.
    // Values round to nearest: 0.5 becomes 127.5 and then 128.
    const auto channel = [](float v) {
        return std::uint32_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
    };
    // Blue goes into the lowest byte, giving B, G, R, A in memory on a little-endian machine. The
    // colour (1, 0.5, 0, 1) becomes 0xFFFF8000.
    const std::uint32_t pixel = channel(rgba[2]) | channel(rgba[1]) << 8 | channel(rgba[0]) << 16 | channel(rgba[3]) << 24;
    std::lock_guard<std::mutex> lock(m_protect);
    std::uint8_t *base = texture->plane(slice, 0);
    for (int y = 0; y < texture->height(); ++y) {
        // Rows are addressed by byte pitch before the cast, as the pitch can be wider than the
        // pixels; the fill stops at the width and leaves the padding alone.
        auto *row = reinterpret_cast<std::uint32_t *>(base + std::size_t(y) * texture->rowPitch());
        std::fill(row, row + texture->width(), pixel);
    }
    return true;
}

} // namespace velmarinth::platform::gpu
