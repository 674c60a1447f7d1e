#pragma once
// The live view's GPU presenter: draws texture-backed mirror frames inside
// the live video widget (VideoWidget) with OpenGL.
//
// For each frame it opens the frame's shared BGRA texture on its own video
// device, takes the texture's keyed mutex (key 0, at most 100 ms) for the
// upload into an OpenGL texture, and draws one quad over the whole widget
// whose fragment shader places the picture in the video rectangle with
// rounded corners, a thin bezel and an optional zoom window, the same
// picture the widget's painter path draws. OpenGL textures are cached per
// shared texture (six at most, least recently used evicted), because the
// decoder cycles through a small pool; a frame's pixels are uploaded once.
// Anything it cannot do it reports once through presentFailed, after which
// the widget paints with QPainter for good.
//
// OpenGL widgets cannot exist on every Qt platform (the offscreen and
// minimal platforms crash when a window holding one is flushed), and where
// they can, a window holding one, even hidden, is composed through OpenGL
// on every repaint from then on (Qt 6.4 never returns it to plain
// composition). So the widget makes a presenter only for the first texture
// frame it is to draw, and only when textureFrameDrawing() chooses it: where
// the OpenGL renderer is a GPU. On a software renderer (llvmpipe, softpipe,
// swrast) drawing through OpenGL and composing the window with it costs far
// more than reading the frame back and painting it, so texture frames are
// painted there.
//
// Environment: VELMARINTH_MIRROR_PRESENT (trimmed, any case) = "cpu",
// "qpainter", "0" or "off" keeps the live view on the painter; "gl",
// "opengl", "presenter" or "gpu" makes texture frames go to the presenter on
// any renderer (where OpenGL widgets can be shown at all);
// VELMARINTH_PRESENTER_FAIL (any value) makes the presenter's next start or
// draw fail, to try the fallback in a running program.
//
// Threads: GUI thread only. The keyed mutex is the only synchronisation with
// the decoder, which writes the shared textures on its own thread.

#include "media/MirrorFrame.h"

#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QRectF>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class QOpenGLBuffer;
class QOpenGLShaderProgram;
class QOpenGLVertexArrayObject;

namespace velmarinth {

class RhiVideoView : public QOpenGLWidget, protected QOpenGLFunctions {
    Q_OBJECT
public:
    struct ViewState {
        QRectF videoRect; // widget coordinates
        float zoom = 1.0f;
        float centerX = 0.5f;
        float centerY = 0.5f;
        bool transparent = false;
    };

    // The fragment stage's four vec4 (64 bytes), in render-target pixels.
    struct Uniforms {
        float videoRect[4];  // x, y, width, height
        float uvRect[4];     // left, top, right, bottom
        float bezelColor[4]; // (39, 39, 42, 255) / 255
        float params[4];     // corner radius, bezel width, 0, 0
    };
    static_assert(sizeof(Uniforms) == 64);

    static constexpr int kTextureCacheLimit = 6;
    static constexpr int kKeyedMutexWaitMs = 100;

    explicit RhiVideoView(QWidget *parent = nullptr);
    ~RhiVideoView() override;

    // What VELMARINTH_MIRROR_PRESENT asks for.
    enum class Request { Auto, Painter, Presenter };
    static Request environmentRequest();
    static bool disabledByEnvironment(); // the request is Painter
    // Whether this process can show OpenGL widgets: a platform that composes
    // them and an OpenGL context that can be created. Checked once; why gets
    // the reason when not.
    static bool openGLAvailable(QString *why = nullptr);
    // GL_RENDERER of the context openGLAvailable made; empty without one.
    static QString openGLRenderer();
    // Mesa's and others' CPU rasterisers: llvmpipe, softpipe, swrast.
    static bool isSoftwareRenderer(const QString &renderer);

    // How texture frames are drawn, and why (for the log).
    struct Drawing {
        bool presenter = false;
        QString reason;
    };
    // The choice for what is asked and what the machine has.
    static Drawing textureFrameDrawing(Request request, bool openGL, const QString &noOpenGLReason,
                                       const QString &renderer);
    // The choice for this process (environment, platform, renderer).
    static Drawing textureFrameDrawing();

    // The part of the texture that fills the video rectangle.
    static QRectF uvRect(const ViewState &view);
    // The uniforms for a render target of targetPixels drawn for a widget of
    // widgetSize (their ratio is the device-pixel ratio).
    static Uniforms uniforms(const ViewState &view, const QSize &targetPixels, const QSize &widgetSize);

    // Neither repaints; the widget calls update().
    void setFrame(media::MirrorFramePtr frame);
    void setView(const ViewState &view);

    bool hasFailed() const { return failed; }
    std::uint64_t framesDrawn() const { return drawnCount; }
    // Uploads of frame pixels into OpenGL textures.
    std::uint64_t uploads() const { return uploadCount; }
    int textureCacheSize() const { return int(gpu.textureCache.size()); }
    // The cache's shared-texture ids, least recently used first.
    std::vector<std::uint64_t> cachedHandles() const;

signals:
    void presentFailed(QString why);
    // A frame's quad was drawn (the frame trace's "paint").
    void frameDrawn();

protected:
    void initializeGL() override;
    void paintGL() override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    struct SharedTextureEntry {
        std::uint64_t sharedHandle = 0;
        std::uint64_t textureId = 0;
        QSize size;
        // The shared texture, opened on our device at each upload. Weak: a
        // texture the pool has replaced is not kept alive by the cache.
        std::weak_ptr<platform::gpu::Texture> texture;
        unsigned int glTexture = 0;
        // The pool acquire (serial) whose pixels are in glTexture; 0 = none.
        std::uint64_t uploadedSerial = 0;
        std::uint64_t lastUsed = 0;
    };

    struct GpuState {
        QOpenGLContext *context = nullptr; // what these objects were made with
        std::shared_ptr<platform::gpu::Device> device;
        std::unique_ptr<QOpenGLShaderProgram> program;
        std::unique_ptr<QOpenGLBuffer> vertexBuffer;
        std::unique_ptr<QOpenGLVertexArrayObject> vertexArray; // null where unsupported
        bool bgraUpload = false;   // GL_BGRA uploads; else RGBA with swapped red and blue
        bool rowLengthUpload = false; // GL_UNPACK_ROW_LENGTH
        int maxTextureSize = 0;
        std::vector<std::unique_ptr<SharedTextureEntry>> textureCache;
        std::uint64_t useCounter = 0;
        SharedTextureEntry *heldEntry = nullptr;
        media::MirrorFramePtr heldFrame;
        bool keyedMutexWarned = false;
    };

    void fail(const QString &why);
    void bindQuad();
    void releaseQuad();
    SharedTextureEntry *openSharedTexture(const media::MirrorFramePtr &frame, QString *error);
    bool upload(SharedTextureEntry *entry, const platform::gpu::Texture &texture, const media::MirrorFrame &frame,
                QString *error);
    void destroyEntry(SharedTextureEntry *entry);
    void releaseHeldTexture();
    void releaseGpuResources();

    media::MirrorFramePtr frame;
    ViewState view;
    QMetaObject::Connection contextGoing; // the context's aboutToBeDestroyed
    bool failed = false;
    std::uint64_t drawnCount = 0;
    std::uint64_t uploadCount = 0;
    GpuState gpu;
};

} // namespace velmarinth
