/*
 * Shows mirror frames through OpenGL by copying each frame's shared GPU texture into an OpenGL
 * texture and drawing that with a shader. Static functions first decide, from the environment and
 * one probe of OpenGL, whether this path or QPainter should be used. setFrame and setView only
 * store their input; paintGL opens, uploads and draws. Textures are cached and reused, and the
 * frame on show is held until another replaces it. The OpenGL objects belong to one context and go
 * with it. Errors that rule out presenting end in fail, which reports once and stops further
 * drawing.
 */
#include "media/RhiVideoView.h"

#include "media/VideoWidget.h"
#include "platform/gpu/Device.h"

#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QOffscreenSurface>
#include <QOpenGLBuffer>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QOpenGLVertexArrayObject>
#include <QVector4D>

#include <algorithm>

// Q_INIT_RESOURCE cannot be used inside a namespace, so this wrapper has to stay at global scope.
static void initLiveViewResources()
{
    Q_INIT_RESOURCE(liveview);
}

Q_LOGGING_CATEGORY(lcRhiVideo, "velmarinth.gui.rhivideo")

namespace velmarinth {

namespace gpu = platform::gpu;

namespace {

// Not in every OpenGL header set (GLES 2 lacks them).
constexpr GLenum kGlBgra = 0x80E1;
constexpr GLenum kGlRgba8 = 0x8058;
constexpr GLenum kGlUnpackRowLength = 0x0CF2;

// Opaque, so the values hold under the premultiplied blending in paintGL as well.
constexpr float kBezelColor[4] = {39.0f / 255.0f, 39.0f / 255.0f, 42.0f / 255.0f, 1.0f};

// Two triangles covering the whole render target.
constexpr float kQuad[12] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, -1.0f, 1.0f, 1.0f, -1.0f, 1.0f, 1.0f};

// Platforms whose windows compose OpenGL widgets. On the others (offscreen,
// minimal, linuxfb, vnc) Qt 6.4 crashes flushing a window that holds one.
bool platformComposesOpenGL(const QString &platform)
{
    // The prefix test for Wayland also accepts its variants, such as "wayland-egl".
    return platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"))
           || platform == QLatin1String("eglfs") || platform == QLatin1String("windows")
           || platform == QLatin1String("cocoa");
}

// GLSL wants the version line first, so it is put in front of the file's text. OpenGL ES fragment
// shaders have no default float precision and need one declared. An unreadable file gives an empty
// array, which initializeGL reports.
QByteArray shaderSource(const QString &path, bool gles, bool fragment)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray header = gles ? QByteArrayLiteral("#version 100\n") : QByteArrayLiteral("#version 120\n");
    if (gles && fragment)
        header += QByteArrayLiteral("precision highp float;\n");
    return header + file.readAll();
}

} // namespace

// Resources are registered here because initializeGL later reads the shaders from them. The view
// takes neither mouse nor focus, so input passes to the widget it lies on.
RhiVideoView::RhiVideoView(QWidget *parent) : QOpenGLWidget(parent)
{
    initLiveViewResources();
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

RhiVideoView::~RhiVideoView()
{
    // The base class deletes the context after this destructor; by then our
    // members are gone, so nothing of ours may run on its way out.
    disconnect(contextGoing);
    // Deleting OpenGL objects needs their context current. gpu.context is null when nothing was
    // initialised or the resources were released already, and then there is nothing to do.
    if (gpu.context && context()) {
        makeCurrent();
        releaseGpuResources();
        doneCurrent();
    }
}

namespace {

// Trimmed and lowercased, so " GL " counts as "gl"; an unset variable gives an empty string.
QString presentValue()
{
    return qEnvironmentVariable("VELMARINTH_MIRROR_PRESENT").trimmed().toLower();
}

// What the one probe of this process found.
struct OpenGLProbe {
    bool done = false;
    bool available = false;
    QString reason;   // why not, when not
    QString renderer; // GL_RENDERER
};

// Creates a throwaway context on the first call and answers from the stored result afterwards,
// failures included. Call it on the GUI thread, where an offscreen surface has to be created.
OpenGLProbe &openGLProbe()
{
    static OpenGLProbe probe;
    if (probe.done)
        return probe;
    // Set before the tests, so that each early return below also counts as the final answer.
    probe.done = true;
    const QString platform = QGuiApplication::platformName();
    if (!platformComposesOpenGL(platform)) {
        probe.reason = QStringLiteral("the \"%1\" platform cannot show OpenGL widgets").arg(platform);
        return probe;
    }
    QOpenGLContext context;
    QOffscreenSurface surface;
    if (!context.create()) {
        probe.reason = QStringLiteral("no OpenGL context can be created");
        return probe;
    }
    // The surface takes the format the context really got, which may differ from the one
    // requested, so that the two are compatible.
    surface.setFormat(context.format());
    surface.create();
    if (!context.makeCurrent(&surface)) {
        probe.reason = QStringLiteral("the OpenGL context cannot be made current");
        return probe;
    }
    // The string may be null; the renderer name then stays empty while OpenGL still counts as
    // available.
    if (const GLubyte *renderer = context.functions()->glGetString(GL_RENDERER))
        probe.renderer = QString::fromLatin1(reinterpret_cast<const char *>(renderer));
    context.doneCurrent();
    probe.available = true;
    return probe;
}

} // namespace

// Text that matches neither list is treated like an unset variable and leaves the choice to the
// renderer test.
RhiVideoView::Request RhiVideoView::environmentRequest()
{
    const QString value = presentValue();
    if (value == QLatin1String("cpu") || value == QLatin1String("qpainter") || value == QLatin1String("0")
        || value == QLatin1String("off"))
        return Request::Painter;
    if (value == QLatin1String("gl") || value == QLatin1String("opengl") || value == QLatin1String("presenter")
        || value == QLatin1String("gpu"))
        return Request::Presenter;
    return Request::Auto;
}

bool RhiVideoView::disabledByEnvironment()
{
    return environmentRequest() == Request::Painter;
}

bool RhiVideoView::openGLAvailable(QString *why)
{
    // The reason is written on success too, where it is empty.
    const OpenGLProbe &probe = openGLProbe();
    if (why)
        *why = probe.reason;
    return probe.available;
}

QString RhiVideoView::openGLRenderer()
{
    return openGLProbe().renderer;
}

// A substring test, since drivers surround the name with details, as in "llvmpipe (LLVM ...)". An
// empty name counts as hardware.
bool RhiVideoView::isSoftwareRenderer(const QString &renderer)
{
    const QString r = renderer.toLower();
    return r.contains(QLatin1String("llvmpipe")) || r.contains(QLatin1String("softpipe"))
           || r.contains(QLatin1String("swrast")) || r.contains(QLatin1String("software rasterizer"));
}

// Depends on its arguments alone, and the order of the tests is the rule: a request for the
// painter beats everything, missing OpenGL beats a request for the presenter, and that request
// beats the software check. So llvmpipe draws with Presenter but not with Auto.
RhiVideoView::Drawing RhiVideoView::textureFrameDrawing(Request request, bool openGL, const QString &noOpenGLReason,
                                                        const QString &renderer)
{
    if (request == Request::Painter)
        return {false, QStringLiteral("VELMARINTH_MIRROR_PRESENT asks for QPainter")};
    if (!openGL)
        return {false, request == Request::Presenter
                           ? QStringLiteral("VELMARINTH_MIRROR_PRESENT asks for the presenter, but ") + noOpenGLReason
                           : noOpenGLReason};
    if (request == Request::Presenter)
        return {true, QStringLiteral("VELMARINTH_MIRROR_PRESENT asks for it (the OpenGL renderer is \"%1\")")
                          .arg(renderer)};
    if (isSoftwareRenderer(renderer))
        return {false, QStringLiteral("the OpenGL renderer is \"%1\", a software renderer, where painting costs "
                                      "less than drawing and composing through OpenGL")
                           .arg(renderer)};
    return {true, QStringLiteral("the OpenGL renderer is \"%1\", a GPU").arg(renderer)};
}

RhiVideoView::Drawing RhiVideoView::textureFrameDrawing()
{
    const Request request = environmentRequest();
    // The painter asked for: no OpenGL is touched at all.
    if (request == Request::Painter)
        return textureFrameDrawing(request, false, QString(), QString());
    QString why;
    const bool openGL = openGLAvailable(&why);
    // Reads the renderer from the same stored probe, so no second context is created.
    return textureFrameDrawing(request, openGL, why, openGLRenderer());
}

QRectF RhiVideoView::uvRect(const ViewState &view)
{
    // QRectF as (left, top, width, height); the shader takes right/bottom.
    return zoomWindow(view.zoom, view.centerX, view.centerY);
}

// Converts widget units to target pixels. A 400 x 800 widget on an 800 x 1600 target has a scale
// of 2, so a video rectangle of (10, 20, 380, 760) becomes (20, 40, 760, 1520).
RhiVideoView::Uniforms RhiVideoView::uniforms(const ViewState &view, const QSize &targetPixels, const QSize &widgetSize)
{
    // A widget without size gives a scale of 1 instead of a division by zero.
    const double sx = widgetSize.width() > 0 ? double(targetPixels.width()) / widgetSize.width() : 1.0;
    const double sy = widgetSize.height() > 0 ? double(targetPixels.height()) / widgetSize.height() : 1.0;
    // Zeroed because only the first two params are set below, while paintGL sends four.
    Uniforms u{};
    const QRectF &r = view.videoRect;
    u.videoRect[0] = float(r.x() * sx);
    u.videoRect[1] = float(r.y() * sy);
    u.videoRect[2] = float(r.width() * sx);
    u.videoRect[3] = float(r.height() * sy);
    const QRectF uv = uvRect(view);
    u.uvRect[0] = float(uv.left());
    u.uvRect[1] = float(uv.top());
    u.uvRect[2] = float(uv.left() + uv.width());
    u.uvRect[3] = float(uv.top() + uv.height());
    std::copy(std::begin(kBezelColor), std::end(kBezelColor), u.bezelColor);
    const double m = std::min(r.width(), r.height());
    // Grows with the picture's shorter side, 44 at 540 units: a side of 380 gives about 31, or 62
    // pixels at scale 2. An empty rectangle falls back to the plain 44.
    u.params[0] = float(m > 0 ? 44.0 * m / 540.0 * sx : 44.0 * sx);
    u.params[1] = float(1.5 * sx);
    return u;
}

// Neither uploads nor schedules a repaint. The frame held so far stays referenced until paintGL
// sees that the two differ, or until the view is hidden or fails.
void RhiVideoView::setFrame(media::MirrorFramePtr newFrame)
{
    frame = std::move(newFrame);
}

void RhiVideoView::setView(const ViewState &newView)
{
    view = newView;
}

std::vector<std::uint64_t> RhiVideoView::cachedHandles() const
{
    std::vector<const SharedTextureEntry *> entries;
    for (const auto &e : gpu.textureCache)
        entries.push_back(e.get());
    // Least recently used first, which is the order in which openSharedTexture evicts entries.
    std::sort(entries.begin(), entries.end(),
              [](const SharedTextureEntry *a, const SharedTextureEntry *b) { return a->lastUsed < b->lastUsed; });
    std::vector<std::uint64_t> handles;
    for (const SharedTextureEntry *e : entries)
        handles.push_back(e->sharedHandle);
    return handles;
}

// Only the first reason is reported. The flag is set before the signal, so a slot that calls back
// into the view already finds it failed, and paintGL then does no more than clear.
void RhiVideoView::fail(const QString &why)
{
    if (failed)
        return;
    failed = true;
    qCWarning(lcRhiVideo).noquote() << "presenter unavailable:" << why << "— VideoWidget paints with QPainter";
    releaseHeldTexture();
    emit presentFailed(why);
}

void RhiVideoView::showEvent(QShowEvent *event)
{
    // The base class has tried to make its context by now (on the pending
    // resize or on this show); without one it would never call us again.
    QOpenGLWidget::showEvent(event);
    // A widget with an empty size is not judged here, as it may not have had a chance to make its
    // context.
    if (!failed && !size().isEmpty() && !isValid())
        fail(QStringLiteral("the widget's OpenGL context could not be created"));
}

void RhiVideoView::hideEvent(QHideEvent *event)
{
    // Lets go of the frame, and with it our claim on its pool slot, while nothing is visible. The
    // cached OpenGL texture stays, so showing the same frame again needs no upload.
    releaseHeldTexture();
    QOpenGLWidget::hideEvent(event);
}

// Can run again when the widget gets a new context. Each part is skipped if it exists already, and
// the program is made last.
void RhiVideoView::initializeGL()
{
    if (failed)
        return;
    QOpenGLContext *ctx = context();
    if (gpu.context != ctx) {
        // Our objects belonged to an earlier context (the widget moved to
        // another window); that context released them before it went.
        releaseGpuResources();
        // Must follow releaseGpuResources, which sets this to null.
        gpu.context = ctx;
        // Without this, the end of the earlier context could release the objects made for the new
        // one.
        disconnect(contextGoing);
        contextGoing = connect(ctx, &QOpenGLContext::aboutToBeDestroyed, this, [this] {
            makeCurrent();
            releaseGpuResources();
            doneCurrent();
        });
    }
    if (!ctx)
        return;
    initializeOpenGLFunctions();
    if (qEnvironmentVariableIsSet("VELMARINTH_PRESENTER_FAIL")) {
        fail(QStringLiteral("forced by VELMARINTH_PRESENTER_FAIL"));
        return;
    }

    // The device does not depend on the OpenGL context, so releaseGpuResources leaves it and a new
    // context reuses it.
    if (!gpu.device) {
        QString why;
        gpu.device = gpu::Device::create(&why);
        if (!gpu.device) {
            fail(QStringLiteral("no video device to open the frames' textures on: ") + why);
            return;
        }
    }
    // A stored program means that the buffer and the limits below were set up for this context
    // too.
    if (gpu.program)
        return;

    const bool gles = ctx->isOpenGLES();
    const QSurfaceFormat format = ctx->format();
    // Without BGRA support the bytes are uploaded labelled as RGBA, and the shader is told to swap
    // red and blue.
    gpu.bgraUpload = !gles || ctx->hasExtension(QByteArrayLiteral("GL_EXT_texture_format_BGRA8888"));
    // Tells whether OpenGL can skip the padding at the end of each row; if not, upload may have to
    // send rows one by one.
    gpu.rowLengthUpload = !gles || format.majorVersion() >= 3
                          || ctx->hasExtension(QByteArrayLiteral("GL_EXT_unpack_subimage"));
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &gpu.maxTextureSize);

    gpu.vertexBuffer = std::make_unique<QOpenGLBuffer>(QOpenGLBuffer::VertexBuffer);
    if (!gpu.vertexBuffer->create()) {
        fail(QStringLiteral("OpenGL buffers failed to create"));
        return;
    }
    gpu.vertexBuffer->setUsagePattern(QOpenGLBuffer::StaticDraw);
    gpu.vertexBuffer->bind();
    gpu.vertexBuffer->allocate(kQuad, int(sizeof(kQuad)));
    gpu.vertexBuffer->release();
    gpu.vertexArray = std::make_unique<QOpenGLVertexArrayObject>();
    // The array object is optional. When it cannot be created, bindQuad sets up the attribute for
    // each draw instead.
    if (gpu.vertexArray->create()) {
        gpu.vertexArray->bind();
        gpu.vertexBuffer->bind();
        glEnableVertexAttribArray(0);
        // Two floats per corner, tightly packed from the start of the bound buffer, as kQuad is
        // laid out.
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(float), nullptr);
        gpu.vertexArray->release();
        gpu.vertexBuffer->release();
    } else {
        gpu.vertexArray.reset();
    }

    const QByteArray vertex = shaderSource(QStringLiteral(":/shaders/mirror_video.vert"), gles, false);
    const QByteArray fragment = shaderSource(QStringLiteral(":/shaders/mirror_video.frag"), gles, true);
    if (vertex.isEmpty() || fragment.isEmpty()) {
        fail(QStringLiteral("the presenter's shaders are missing from the resources"));
        return;
    }
    auto program = std::make_unique<QOpenGLShaderProgram>();
    // Attribute locations take effect at linking, so this has to come before link; 0 is the index
    // the vertex setup uses.
    program->bindAttributeLocation("pos", 0);
    if (!program->addShaderFromSourceCode(QOpenGLShader::Vertex, vertex)
        || !program->addShaderFromSourceCode(QOpenGLShader::Fragment, fragment) || !program->link()) {
        fail(QStringLiteral("the presenter's shaders failed to build: ") + program->log().trimmed());
        return;
    }
    // Stored only once linked, since paintGL takes a program as the sign that it can draw.
    gpu.program = std::move(program);
    const qreal dpr = devicePixelRatioF();
    qCInfo(lcRhiVideo).noquote() << "presenter ready: OpenGL"
                                 << reinterpret_cast<const char *>(glGetString(GL_VERSION)) << "on"
                                 << reinterpret_cast<const char *>(glGetString(GL_RENDERER)) << ", output"
                                 << QSize(qRound(width() * dpr), qRound(height() * dpr));
}

// Returns the cache entry for the frame's texture, or null with the error set. The cache owns the
// entry, and its address stays the same when the vector grows, but it ends with eviction.
RhiVideoView::SharedTextureEntry *RhiVideoView::openSharedTexture(const media::MirrorFramePtr &f, QString *error)
{
    const std::uint64_t handle = f->sharedHandle();
    for (auto &e : gpu.textureCache) {
        // All three must match, so that a handle value used again for another texture or size does
        // not bring up old pixels.
        if (e->sharedHandle == handle && e->textureId == f->textureId() && e->size == f->size()) {
            e->lastUsed = ++gpu.useCounter;
            return e.get();
        }
    }

    const QSize size = f->size();
    if (size.width() > gpu.maxTextureSize || size.height() > gpu.maxTextureSize) {
        *error = QStringLiteral("the frame is %1x%2, above this OpenGL's texture limit of %3")
                     .arg(size.width()).arg(size.height()).arg(gpu.maxTextureSize);
        return nullptr;
    }
    auto entry = std::make_unique<SharedTextureEntry>();
    entry->sharedHandle = handle;
    entry->textureId = f->textureId();
    entry->size = size;
    QString why;
    const gpu::TexturePtr texture = gpu.device->openSharedTexture(handle, &why);
    if (!texture) {
        *error = QStringLiteral("opening the frame's shared texture failed: ") + why;
        return nullptr;
    }
    // paintGL reads the texture only under this mutex, so one without it is refused before
    // anything is cached.
    if (!texture->keyedMutex()) {
        *error = QStringLiteral("the shared texture has no keyed mutex");
        return nullptr;
    }
    // upload copies size.width() x size.height() pixels of four bytes each; another format or
    // smaller texture would be read wrongly.
    if (texture->format() != gpu::Format::BGRA8 || texture->width() != size.width()
        || texture->height() != size.height()) {
        *error = QStringLiteral("the shared texture is not a %1x%2 BGRA texture").arg(size.width()).arg(size.height());
        return nullptr;
    }
    // The entry keeps only a weak reference, so the cache does not keep a texture alive after its
    // pool drops it.
    entry->texture = texture;

    // Earlier errors stay queued in OpenGL; they are drained so that the check below sees only
    // those of this block.
    while (glGetError() != GL_NO_ERROR) {
    }
    glGenTextures(1, &entry->glTexture);
    glBindTexture(GL_TEXTURE_2D, entry->glTexture);
    // The default minifying filter expects mipmaps, and without them the texture would be
    // incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    const bool gles = context()->isOpenGLES();
    // The OpenGL ES extension for BGRA wants the internal format to equal the pixel format, while
    // desktop OpenGL takes a sized RGBA format.
    const GLint internalFormat = !gpu.bgraUpload ? GL_RGBA : (gles ? GLint(kGlBgra) : GLint(kGlRgba8));
    const GLenum pixelFormat = gpu.bgraUpload ? kGlBgra : GL_RGBA;
    // Null data only reserves the storage; upload fills it later.
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, size.width(), size.height(), 0, pixelFormat, GL_UNSIGNED_BYTE,
                 nullptr);
    const GLenum glError = glGetError();
    glBindTexture(GL_TEXTURE_2D, 0);
    if (glError != GL_NO_ERROR) {
        *error = QStringLiteral("creating a %1x%2 OpenGL texture failed (0x%3)")
                     .arg(size.width()).arg(size.height()).arg(glError, 4, 16, QLatin1Char('0'));
        // The entry is not in the cache yet, so nothing else would delete this texture.
        glDeleteTextures(1, &entry->glTexture);
        return nullptr;
    }

    entry->lastUsed = ++gpu.useCounter;
    // Entries whose texture the pool has replaced can never be drawn again.
    for (auto it = gpu.textureCache.begin(); it != gpu.textureCache.end();) {
        if ((*it)->texture.expired() && it->get() != gpu.heldEntry) {
            destroyEntry(it->get());
            it = gpu.textureCache.erase(it);
        } else {
            ++it;
        }
    }
    // Evicts at the limit, not above it, to leave room for the new entry. The loop ends early if
    // the oldest is the one held for drawing.
    while (int(gpu.textureCache.size()) >= kTextureCacheLimit) {
        auto oldest = std::min_element(gpu.textureCache.begin(), gpu.textureCache.end(),
                                       [](const auto &a, const auto &b) { return a->lastUsed < b->lastUsed; });
        if (oldest->get() == gpu.heldEntry)
            break;
        destroyEntry(oldest->get());
        gpu.textureCache.erase(oldest);
    }
    gpu.textureCache.push_back(std::move(entry));
    return gpu.textureCache.back().get();
}

// Copies the texture's pixels into the entry's OpenGL texture. The caller has the context current
// and holds the keyed mutex, since the pixels are read directly from the shared texture.
bool RhiVideoView::upload(SharedTextureEntry *entry, const gpu::Texture &texture, const media::MirrorFrame &f,
                          QString *error)
{
    const std::uint8_t *pixels = texture.plane(0, 0);
    const int pitch = texture.rowPitch();
    const int w = entry->size.width();
    const int h = entry->size.height();
    const GLenum pixelFormat = gpu.bgraUpload ? kGlBgra : GL_RGBA;

    while (glGetError() != GL_NO_ERROR) {
    }
    glBindTexture(GL_TEXTURE_2D, entry->glTexture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Rows may be padded. A width of 1170 needs 4680 bytes; with a pitch of 4864 the row length is
    // 1216 pixels, as OpenGL counts it in pixels. A pitch without padding needs no row length at
    // all.
    if (gpu.rowLengthUpload || pitch == w * 4) {
        if (gpu.rowLengthUpload)
            glPixelStorei(kGlUnpackRowLength, pitch / 4);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, pixelFormat, GL_UNSIGNED_BYTE, pixels);
        // Part of the context's state, so it is put back to keep later uploads from using this
        // stride.
        if (gpu.rowLengthUpload)
            glPixelStorei(kGlUnpackRowLength, 0);
    } else {
        for (int y = 0; y < h; ++y)
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, w, 1, pixelFormat, GL_UNSIGNED_BYTE, pixels + std::size_t(y) * pitch);
    }
    const GLenum glError = glGetError();
    glBindTexture(GL_TEXTURE_2D, 0);
    if (glError != GL_NO_ERROR) {
        *error = QStringLiteral("uploading a %1x%2 frame failed (0x%3)").arg(w).arg(h).arg(glError, 4, 16, QLatin1Char('0'));
        return false;
    }
    // Recorded only after success, so that a failed upload is not mistaken for finished pixels
    // later.
    entry->uploadedSerial = f.serial();
    ++uploadCount;
    return true;
}

// Clears, brings the held texture in line with the current frame, then draws it. Clearing comes
// first so that each early return leaves a defined picture: black, or transparent when the view
// asks for it.
void RhiVideoView::paintGL()
{
    const bool transparent = view.transparent;
    glClearColor(0.0f, 0.0f, 0.0f, transparent ? 0.0f : 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    if (failed || !gpu.program)
        return;
    // Tested in each paint as well, so a failure can also be forced after initialisation
    // succeeded.
    if (qEnvironmentVariableIsSet("VELMARINTH_PRESENTER_FAIL")) {
        fail(QStringLiteral("forced by VELMARINTH_PRESENTER_FAIL"));
        return;
    }

    // The old frame is let go before the new one is opened, which gives up our claim on its pool
    // slot.
    if (gpu.heldEntry && gpu.heldFrame != frame)
        releaseHeldTexture();
    if (!gpu.heldEntry && frame && frame->hasTexture()) {
        QString error;
        SharedTextureEntry *entry = openSharedTexture(frame, &error);
        if (!entry) {
            fail(error);
            return;
        }
        if (entry->uploadedSerial == frame->serial()) {
            // Shown before (hidden and shown again): the pixels are there.
            gpu.heldEntry = entry;
            gpu.heldFrame = frame;
        } else {
            // The keyed mutex guards the decoder's writes; the upload is our
            // only read of the shared texture, so it is held only for that.
            // The frame holds its pool slot and so its texture.
            const gpu::TexturePtr texture = entry->texture.lock();
            gpu::KeyedMutex *keyed = texture ? texture->keyedMutex() : nullptr;
            if (!keyed) {
                fail(QStringLiteral("the frame's shared texture is gone"));
                return;
            }
            if (keyed->acquire(0, kKeyedMutexWaitMs)) {
                const bool uploaded = upload(entry, *texture, *frame, &error);
                // Released before the result is looked at, so a failed upload does not leave the
                // texture locked.
                keyed->release(0);
                if (!uploaded) {
                    fail(error);
                    return;
                }
                gpu.heldEntry = entry;
                gpu.heldFrame = frame;
            } else if (!gpu.keyedMutexWarned) {
                // Warned about once, as it could recur with each paint. Nothing is held in this
                // case, so this paint shows only the cleared background and the next one tries
                // again.
                gpu.keyedMutexWarned = true;
                qCWarning(lcRhiVideo) << "could not take the frame's keyed mutex within" << kKeyedMutexWaitMs
                                      << "ms — frame skipped";
            }
        }
    }

    if (!gpu.heldEntry || view.videoRect.isEmpty())
        return;

    // The viewport gives the real target in device pixels, while size() is in widget units;
    // uniforms needs both for its scale.
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    const QSize target(viewport[2], viewport[3]);
    const Uniforms u = uniforms(view, target, size());

    QOpenGLShaderProgram &program = *gpu.program;
    program.bind();
    program.setUniformValue("videoRect", QVector4D(u.videoRect[0], u.videoRect[1], u.videoRect[2], u.videoRect[3]));
    program.setUniformValue("uvRect", QVector4D(u.uvRect[0], u.uvRect[1], u.uvRect[2], u.uvRect[3]));
    program.setUniformValue("bezelColor", QVector4D(u.bezelColor[0], u.bezelColor[1], u.bezelColor[2], u.bezelColor[3]));
    program.setUniformValue("params", QVector4D(u.params[0], u.params[1], u.params[2], u.params[3]));
    program.setUniformValue("targetHeight", GLfloat(target.height()));
    // The picture, its bezel and a pixel of antialiasing; the fragment stage
    // discards everything farther out anyway.
    const float margin = u.params[1] + 1.0f;
    // Pixels become clip coordinates from -1 to 1, and y is flipped because rows count downward.
    // On an 800 x 1600 target, x 200 gives -0.5 and y 400 gives 0.5. Clamping keeps the quad on
    // the target.
    const auto ndcX = [&](float px) { return std::clamp(px / float(target.width()) * 2.0f - 1.0f, -1.0f, 1.0f); };
    const auto ndcY = [&](float py) { return std::clamp(1.0f - py / float(target.height()) * 2.0f, -1.0f, 1.0f); };
    program.setUniformValue("quadRect", QVector4D(ndcX(u.videoRect[0] - margin), ndcY(u.videoRect[1] - margin),
                                                  ndcX(u.videoRect[0] + u.videoRect[2] + margin),
                                                  ndcY(u.videoRect[1] + u.videoRect[3] + margin)));
    program.setUniformValue("swapRedBlue", GLfloat(gpu.bgraUpload ? 0.0f : 1.0f));
    program.setUniformValue("frameTex", 0);

    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, gpu.heldEntry->glTexture);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    // Premultiplied blending: the shader's colour is added as it is, so it has to be multiplied by
    // its alpha already.
    glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glBlendEquation(GL_FUNC_ADD);

    bindQuad();
    glDrawArrays(GL_TRIANGLES, 0, 6);
    releaseQuad();
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_BLEND);
    program.release();
    // Counts draws, including repeated ones of the same frame, whereas uploadCount rises only when
    // pixels are copied.
    ++drawnCount;
    emit frameDrawn();
}

// The fallback repeats the attribute setup that the array object otherwise remembers. Each call
// needs a matching releaseQuad after drawing.
void RhiVideoView::bindQuad()
{
    if (gpu.vertexArray) {
        gpu.vertexArray->bind();
        return;
    }
    gpu.vertexBuffer->bind();
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(float), nullptr);
}

void RhiVideoView::releaseQuad()
{
    if (gpu.vertexArray) {
        gpu.vertexArray->release();
        return;
    }
    glDisableVertexAttribArray(0);
    gpu.vertexBuffer->release();
}

// Leaves the entry in the cache for the caller to erase. The held pointer is cleared first so that
// it does not dangle. Without a current context no OpenGL call is made and the name is just
// forgotten.
void RhiVideoView::destroyEntry(SharedTextureEntry *entry)
{
    if (entry == gpu.heldEntry)
        releaseHeldTexture();
    if (entry->glTexture && QOpenGLContext::currentContext())
        glDeleteTextures(1, &entry->glTexture);
    entry->glTexture = 0;
}

// Makes no OpenGL calls, so hideEvent and fail can use it without a current context.
void RhiVideoView::releaseHeldTexture()
{
    gpu.heldEntry = nullptr;
    gpu.heldFrame.reset();
}

// Expects the owning context to be current, and does no harm when there is nothing to release.
// Held pointers go before the cache entries they refer to.
void RhiVideoView::releaseGpuResources()
{
    releaseHeldTexture();
    for (auto &e : gpu.textureCache)
        destroyEntry(e.get());
    gpu.textureCache.clear();
    gpu.program.reset();
    if (gpu.vertexArray) {
        gpu.vertexArray->destroy();
        gpu.vertexArray.reset();
    }
    if (gpu.vertexBuffer) {
        gpu.vertexBuffer->destroy();
        gpu.vertexBuffer.reset();
    }
    // Makes the next initializeGL build everything anew and the destructor skip its cleanup.
    gpu.context = nullptr;
}

} // namespace velmarinth
