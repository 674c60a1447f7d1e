#pragma once
// One finished BGRA output frame as NV12 bytes (BT.709, limited range), the
// form the export encoder reads from its standard input: the Y plane, then
// the interleaved U, V plane at half size, chroma at the centre of each
// 2 × 2 block.
//
// Integer arithmetic only; rows of 16 or more pixels go 16 pixels at a time
// through SSE2 (through a build of the same code for AVX2 machines where the
// processor has it), the rest pixel pair by pixel pair. Every path gives the
// bytes of the scalar form.
//
// Threads: the converter has no state; convert() is reentrant.

#include <QByteArray>
#include <QImage>
#include <QString>

namespace velmarinth::recording {

class BgraToNv12 {
public:
    // Which code converts: Auto picks the fastest the processor has.
    enum class Path { Auto, Scalar, Sse2, Avx2 };

    // Fills `out` with the image's NV12 bytes. False, with the reason in
    // `error` when given, for a null image, an odd or empty size, a format
    // that cannot be converted or a buffer that cannot be had.
    bool convert(const QImage &image, QByteArray &out, QString *error) const;
    bool convert(const QImage &image, QByteArray &out, QString *error, Path path) const;

    // The path Auto resolves to on this processor.
    static Path bestPath();
};

} // namespace velmarinth::recording
