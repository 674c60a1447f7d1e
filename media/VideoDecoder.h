#pragma once
// Turns the Annex-B access units of the mirroring stream into mirror frames.
//
// Decoding tries, in order, hardware decoding on the shared video device
// (D3D11VA), DXVA2, and libavcodec's software H.264 decoder. This platform's
// video device does not decode and libavcodec has no DXVA2 here, so both
// hardware branches report themselves unavailable and the software decoder
// runs; a switch to software lasts for the decoder's life.
//
// Software frames leave as CPU frames that keep libavcodec's planar YUV
// picture (MirrorFrame::fromPicture with a DecodedPicture: converted to
// RGB32 by whoever asks, at the size asked; pictures of other formats are
// converted here and wrapped by MirrorFrame::fromImage) or, with the texture
// route on, the way hardware frames do: converted by the video processor into
// pooled shared BGRA textures (MirrorFramePool) and read back once on the
// decode thread so that every frame also has its pixels. The route is on when setTextureRoute(true)
// was called or VELMARINTH_MIRROR_TEXTURES is "1", "on", "yes" or "true".
//
// Views that show the phone draw a software frame converted straight to
// the size they draw it at (MirrorFrame::imageAt). setDrawnSizes tells the
// decoder those sizes, and each kept picture of that frame size is converted
// to them on the decode thread, before it leaves: the views find their
// picture made (the frame's cache) and the GUI thread only draws it. A view
// whose size changed converts its next frame itself, once.
//
// Threads: decode runs on the owner's decode thread only; reset, the setters
// and the destructor run on the GUI thread, except setDrawnSizes and
// drawnSizes, which may be called from any thread (a mutex of their own,
// which decode takes inside the decode mutex, never the other way round).
// One mutex is held for the whole of decode (conversion, read-back and
// emission included), by reset and by the destructor, so a reset waits for
// the unit in progress.
// mirrorFrameReady is emitted on the decode thread (MirrorFramePtr is a
// registered metatype, so queued connections carry it). frameReady is
// declared for old connections and never emitted. A slot connected directly
// to mirrorFrameReady runs under the decoder's mutex: it must not call back
// into the decoder (reset, the setters, activePath), drawnSizes and
// setDrawnSizes aside.

#include "media/MirrorFrame.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSize>

#include <atomic>
#include <cstdint>
#include <memory>

struct AVCodec;
struct AVCodecContext;
struct AVBufferRef;
struct AVFrame;
struct AVPacket;

namespace velmarinth::media {

class PictureConverter;

class VideoDecoder : public QObject {
    Q_OBJECT
public:
    // Consecutive failed texture conversions after which the texture route is
    // given up for the decoder's life.
    static constexpr int kMaxConversionFailures = 30;
    static constexpr int kPoolFrames = 4;
    // Wait for a pool frame's keyed mutex before converting into it.
    static constexpr int kBlitLockWaitMs = 50;
    // Pictures of more pixels are refused by libavcodec: a sender's stream
    // must not make the decoder allocate gigabytes (16384 x 16384 would be a
    // gigabyte per RGB frame, more for the decoder's reference pictures).
    // 4096 x 4096 covers every phone and tablet screen and 4K.
    static constexpr std::int64_t kMaxPicturePixels = 4096LL * 4096LL;

    explicit VideoDecoder(QObject *parent = nullptr);
    ~VideoDecoder() override;

    // Decodes one access unit; true when at least one frame was emitted.
    bool decode(const QByteArray &accessUnit);
    // Closes the decoder; the next decode opens it again. Paths found
    // unusable stay abandoned.
    void reset();

    // Takes effect when the next decoder opens (after reset, or before the
    // first unit).
    void setTextureRoute(bool on);

    // The sizes the views will draw frames of frameSize at (at most
    // kMaxDrawnSizes; empty sizes and sizes larger than the frame are left
    // out); an empty list when no view draws a kept picture. Takes effect
    // with the next frame.
    static constexpr int kMaxDrawnSizes = 2;
    void setDrawnSizes(const QSize &frameSize, const QList<QSize> &sizes);
    QList<QSize> drawnSizes(const QSize &frameSize) const;
    bool textureRoute() const;

    // Frames emitted since construction.
    std::uint64_t framesDecoded() const { return m_framesDecoded.load(); }
    // What the open decoder is: "closed", "software", "software (texture
    // route)", or a hardware type name.
    QString activePath() const;

signals:
    void mirrorFrameReady(velmarinth::media::MirrorFramePtr frame);
    void frameReady(QImage image);

private:
    struct TexturePath;

    bool decodeBytes(const QByteArray &accessUnit);
    bool receiveFrames(AVFrame *frame);
    bool openHardware();
    bool openD3D11va(const AVCodec *codec);
    bool openSoftware();
    void openTexturePath();
    void closeDecoder();
    bool handleFrame(AVFrame *frame);
    MirrorFramePtr frameToTexture(const AVFrame *frame);
    QImage frameToImage(AVFrame *frame);
    QImage convertToRgb32(const AVFrame *frame);
    void dropTexturePath();

    mutable QMutex m_mutex;

    std::unique_ptr<TexturePath> m_texturePath;
    const bool m_eagerPixels = true;
    int m_conversionFailures = 0;
    bool m_textureRouteDisabled = false;
    bool m_textureRoute = false;

    double m_blitSumMs = 0;
    double m_blitMaxMs = 0;
    std::uint64_t m_blitCount = 0;
    std::uint64_t m_readbackCount = 0;

    AVCodecContext *m_codec = nullptr;
    // Converts pictures to RGB32 here and for the frames that keep theirs.
    std::shared_ptr<PictureConverter> m_converter;
    AVPacket *m_packet = nullptr;
    bool m_hwActive = false;
    int m_hwPixelFormat = -1;
    int m_hwDeviceType = 0;
    int m_wantedHwFormat = -1; // read by the format callback through the context's opaque pointer
    bool m_reopenRequested = false;
    bool m_softwareOnly = false;
    bool m_notAcceleratedWarned = false;

    std::atomic<std::uint64_t> m_framesDecoded {0};
    // The views' sizes (setDrawnSizes), for frames of m_drawnFor only.
    mutable QMutex m_drawnMutex;
    QSize m_drawnFor;
    QList<QSize> m_drawnSizes;
    double m_cpuSumMs = 0;
    double m_cpuMaxMs = 0;
    std::uint64_t m_cpuCount = 0;
};

} // namespace velmarinth::media
