#pragma once
// The immediate context of the software video device: the copy, update,
// map/unmap and clear operations the program issues on textures.
//
// Threads: every call may come from any thread. Each call runs whole under
// the context's own internal lock (the equivalent of a device's multithread
// protection), so single calls never interleave. Sequences of calls that must
// not interleave with another thread's (copy then flush, clear then blit) are
// the caller's business: users of the shared device hold its context mutex
// around them (see recording/dx/DxDevice.h). Work completes before a call
// returns, so flush() only marks the point where a GPU would submit.
//
// Sub-resource index = array slice (textures have one mip level).

#include "platform/gpu/Texture.h"

#include <QString>

#include <mutex>

namespace velmarinth::platform::gpu {

class ImmediateContext {
public:
    ImmediateContext() = default;
    ImmediateContext(const ImmediateContext &) = delete;
    ImmediateContext &operator=(const ImmediateContext &) = delete;

    // Whole-resource copy; both textures must have the same size, format and
    // number of slices.
    bool copyResource(Texture *dst, Texture *src, QString *error = nullptr);

    // Copies a region (the whole sub-resource when srcBox is null) of one
    // slice to (dstX, dstY) of another. NV12 regions must start and end on
    // even texels. Regions must lie inside both textures.
    bool copySubresourceRegion(Texture *dst, int dstSubresource, int dstX, int dstY, Texture *src,
                               int srcSubresource, const Box *srcBox = nullptr, QString *error = nullptr);

    // Writes CPU data into a sub-resource (a region of a BGRA texture when
    // box is set). For a whole NV12 sub-resource the CbCr rows follow the Y
    // rows in data, at the same pitch.
    bool updateSubresource(Texture *dst, int dstSubresource, const Box *box, const void *data, int srcRowPitch,
                           QString *error = nullptr);

    // Maps a sub-resource of a staging texture (read and/or write, as its
    // CPU access flags allow). The memory stays valid until unmap.
    bool map(Texture *texture, int subresource, MapMode mode, MappedSubresource *mapped, QString *error = nullptr);
    void unmap(Texture *texture, int subresource);

    // Fills a slice of a BGRA render target with a colour (r, g, b, a in 0..1).
    bool clearRenderTarget(Texture *texture, int slice, const float rgba[4], QString *error = nullptr);

    void flush() {}

private:
    std::mutex m_protect;
};

} // namespace velmarinth::platform::gpu
