#pragma once
// Colour conversion and scaling between textures, in one call.
//
// blit() scales a rectangle of one texture into a rectangle of another and
// converts between BGRA and NV12 on the way (libswscale). Pixels of the
// output outside the destination rectangle are left as they were.
//
// Colour: one matrix flag governs both sides (BT.601 when bt601, else
// BT.709). RGB input and output are full range (0-255); a YUV output is
// always limited range (16-235); a YUV input is read as full range when
// fullRange is set, else limited.
//
// Threads: each user owns its own instance and may call blit from any thread,
// one call at a time per instance. blit holds the device's context mutex from
// its converter look-up to its return, so the caller must not hold it.

#include "recording/dx/DxDevice.h"

#include <QRect>
#include <QString>

#include <memory>

namespace velmarinth::recording::dx {

class DxVideoProcessor {
public:
    explicit DxVideoProcessor(std::shared_ptr<DxDevice> device);
    ~DxVideoProcessor();
    DxVideoProcessor(const DxVideoProcessor &) = delete;
    DxVideoProcessor &operator=(const DxVideoProcessor &) = delete;

    // inYuv/outYuv state what the caller believes the textures hold and must
    // match their formats. An empty rectangle means the whole texture. error
    // may be null. Returns true when the picture was written.
    bool blit(gpu::Texture *input, unsigned inputSlice, bool inYuv, const QRect &inputRect, gpu::Texture *output,
              unsigned outputSlice, bool outYuv, const QRect &outputRect, QString *error = nullptr,
              bool bt601 = false, bool fullRange = false);

    // Converters made so far that are still cached (one per combination of
    // rectangle sizes, formats and colour flags; the least recently used is
    // dropped beyond a few).
    int converterCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_d;
};

} // namespace velmarinth::recording::dx
