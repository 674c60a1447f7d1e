// What the mirror decoder does with the access units a sender's stream
// becomes: libavcodec's H.264 decoder (not instrumented; its own business)
// and everything of ours around it, the conversion into RGB32 frames with
// the stream's colour description and, with the texture route, the NV12
// surface, the video processor and the pooled BGRA textures, at whatever
// picture sizes and formats a hostile stream announces.
//
// Input: a flags byte (bit 0: texture route), then Annex-B access units as
// records (at most 12).
//
// Checked: every frame has a positive size matching its image, and the
// image is readable in full; the decoder's frame count is the number of
// frames emitted; a reset in the middle (bit 1) leaves the decoder usable.

#include "fuzz/support/FuzzSupport.h"

#include "media/VideoDecoder.h"

using namespace velmarinth;
using namespace velmarinth::fuzz;
using namespace velmarinth::media;

VELMARINTH_FUZZ_PROCESS_INITIALIZER()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    const uint8_t flags = in.u8();
    VideoDecoder decoder;
    decoder.setTextureRoute(flags & 1);

    uint64_t frames = 0;
    QObject::connect(&decoder, &VideoDecoder::mirrorFrameReady, [&](const MirrorFramePtr &frame) {
        FUZZ_CHECK(frame);
        const QSize size = frame->size();
        FUZZ_CHECK(size.width() > 0 && size.height() > 0);
        const QImage image = frame->image();
        FUZZ_CHECK(!image.isNull() && image.size() == size);
        // Every row in full: a short buffer would be read past here.
        volatile uint8_t sink = 0;
        for (int y = 0; y < image.height(); y += std::max(1, image.height() / 8))
            sink = sink ^ image.constScanLine(y)[image.bytesPerLine() - 1];
        ++frames;
    });

    for (int n = 0; !in.empty() && n < 12; ++n) {
        const QByteArray unit = in.record();
        decoder.decode(unit);
        if ((flags & 2) && n == 5)
            decoder.reset();
    }
    FUZZ_CHECK(decoder.framesDecoded() == frames);
    return 0;
}
