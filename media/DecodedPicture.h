#pragma once
// Decoded pictures kept as the decoder made them, and their conversion to
// RGB32.
//
// A software-decoded mirror frame keeps a reference to libavcodec's planar
// YUV 4:2:0 picture (DecodedPicture, behind MirrorFrame::fromPicture) and is
// converted only when someone asks for pixels: in full once for a still
// (image()), or straight to the size the live view draws it at (imageAt()),
// where scaling and colour conversion are one pass over a third of the
// bytes. A full-size RGB32 copy of every frame, written by the decoder and
// read again to scale it, is what this saves.
//
// PictureConverter turns any libavcodec picture into RGB32 with swscale's
// fast unscaled converters; a 4:2:0 picture wanted smaller is first averaged
// down plane by plane with libyuv's box filter, so only the pixels drawn are
// converted. It keeps the swscale contexts it has made (one per size and
// format) and the buffers the images have let go of, because making either
// for every frame costs more than the conversion's own bookkeeping: a fresh
// 12 MB buffer is thousands of page faults.
//
// Threads: PictureConverter is safe from any thread (one mutex guards its
// idle contexts and buffers; a conversion runs outside it on a context it
// has taken). A DecodedPicture is immutable; toImage may run on several
// threads at once. Images it returns own their buffer (through the
// converter, which they keep alive).

#include "media/MirrorFrame.h"

#include <QImage>
#include <QSize>

#include <memory>
#include <mutex>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace velmarinth::media {

// The colour conversion a picture asks for.
struct PictureColour {
    bool bt601 = false;
    bool fullRange = false;
};

class PictureConverter : public std::enable_shared_from_this<PictureConverter> {
public:
    // Contexts and buffers kept idle at most; the oldest go first.
    static constexpr std::size_t kIdleContexts = 6;
    static constexpr std::size_t kIdleBuffers = 4;

    PictureConverter() = default;
    ~PictureConverter();
    PictureConverter(const PictureConverter &) = delete;
    PictureConverter &operator=(const PictureConverter &) = delete;

    // The picture as RGB32 of exactly `size`: its own size (any format
    // swscale converts), or smaller for 4:2:0 pictures (the aspect ratio is
    // the caller's business). Null otherwise, or when memory runs out.
    QImage convert(const AVFrame *picture, PictureColour colour, const QSize &size);

    // Contexts made since construction (for tests and benchmarks).
    std::uint64_t contextsMade() const;

private:
    struct ContextKey {
        int width = 0, height = 0, format = -1;
        int outWidth = 0, outHeight = 0;
        bool bt601 = false, fullRange = false;
        bool operator==(const ContextKey &o) const
        {
            return width == o.width && height == o.height && format == o.format && outWidth == o.outWidth
                && outHeight == o.outHeight && bt601 == o.bt601 && fullRange == o.fullRange;
        }
    };
    struct IdleContext {
        ContextKey key;
        SwsContext *context = nullptr;
    };
    struct IdleBuffer {
        std::size_t bytes = 0;
        void *data = nullptr;
    };
    struct Lease;

    // An RGB32 image of that size on a buffer that comes back here.
    QImage newImage(const QSize &size);
    QImage scaleI420(const AVFrame *picture, PictureColour colour, const QSize &size);
    QImage convertPlanes(const std::uint8_t *const data[], const int linesize[], const QSize &size, int format,
                         PictureColour colour);
    SwsContext *takeContext(const ContextKey &key);
    void giveContext(const ContextKey &key, SwsContext *context);
    void *takeBuffer(std::size_t bytes);
    void giveBuffer(std::size_t bytes, void *data);
    static void releaseLease(void *lease);

    mutable std::mutex m_mutex;
    std::vector<IdleContext> m_contexts; // oldest first
    std::vector<IdleBuffer> m_buffers;   // oldest first
    std::uint64_t m_contextsMade = 0;
};

// A reference to a decoded planar 8-bit 4:2:0 picture.
class DecodedPicture final : public MirrorFramePicture {
public:
    // Whether pictures of this libavcodec pixel format can be kept.
    static bool canKeep(int format);

    // Takes a new reference to the picture's buffers (the decoder may reuse
    // its frame right away). Null when the reference cannot be made.
    static std::shared_ptr<DecodedPicture> keep(const AVFrame *picture, PictureColour colour,
                                                std::shared_ptr<PictureConverter> converter);
    ~DecodedPicture() override;

    QImage toImage(const QSize &size) const override;

private:
    DecodedPicture() = default;

    AVFrame *m_picture = nullptr;
    PictureColour m_colour;
    std::shared_ptr<PictureConverter> m_converter;
};

} // namespace velmarinth::media
