#pragma once
// Reads a video file (a screen recording, a camera segment, an iPhone
// recording) with libavformat and libavcodec and hands out one BGRA picture
// per output frame at a fixed rate: source frames that fall between two
// output frames are dropped before conversion, and the last picture is
// repeated while the file has no newer one.
//
// Files are outside input: only plain files are opened (the "file" protocol
// alone), and a stream or decoded frame larger than kMaxVideoSide per side
// or kMaxVideoPixels in area is refused before anything that size is
// allocated.
//
// Threads: one source is used by one thread at a time (a layer decoder's
// thread owns it); libavcodec runs its own frame and slice threads inside.
// Pictures handed out may be kept and dropped on any thread: their buffers
// return to the source's pool (mutex-guarded, outliving the source while a
// picture lives).
// probe() and ffmpegErrorText() are reentrant.

#include <QImage>
#include <QSize>
#include <QString>

#include <memory>

struct AVFormatContext;

namespace velmarinth::recording {

inline constexpr int kMaxVideoSide = 16384;
inline constexpr qint64 kMaxVideoPixels = qint64(8192) * 8192;

// libav's text for a negative error code (at most 63 bytes), or
// "ffmpeg error %1" when libav has none.
QString ffmpegErrorText(int code);

// Opens `path` as a plain local file (avformat_open_input's result): the
// "file:" prefix keeps a name with a colon from being read as a protocol,
// and the whitelist keeps demuxers that follow references (playlists,
// concat lists) on local files.
int openLocalMediaFile(AVFormatContext **format, const QString &path);

// avformat_find_stream_info with every stream's probing decoder bounded to
// kMaxVideoPixels: a header claiming a giant picture is refused before a
// frame that size is allocated.
int findBoundedStreamInfo(AVFormatContext *format);

struct LibavProbe {
    int width = 0;
    int height = 0;
    double durationSec = 0.0;
    // The video's average frame rate (else its base rate); 0 when the file
    // names neither.
    double frameRate = 0.0;
    bool hasAudio = false;
    bool ok = false;
    QString error;
};

class LibavFrameSource {
public:
    struct Options {
        double startSec = 0.0;    // time of the first output frame, from the stream's start
        double durationSec = -1.0; // not positive: to the end of the stream
        int fps = 30;
        QSize outputSize;          // invalid or empty: the stream's own size
        int decoderThreads = 2;    // below 2: 1
    };

    LibavFrameSource();
    ~LibavFrameSource();
    LibavFrameSource(const LibavFrameSource &) = delete;
    LibavFrameSource &operator=(const LibavFrameSource &) = delete;

    // Opens `path` and prepares decoding from options.startSec; false with
    // errorString() set (the source is then closed).
    bool start(const QString &path, const Options &options);
    // The next output picture; false at the end of the range or stream
    // (errorString() empty) or on an error (errorString() says which).
    bool readFrame(QImage &out);
    void close();
    QString errorString() const;
    QSize targetSize() const;

    static LibavProbe probe(const QString &path);

private:
    struct Private;
    bool fail(const QString &text);
    bool decodeNext();
    bool convert(void *frame, QImage &out);

    std::unique_ptr<Private> d;
};

} // namespace velmarinth::recording
