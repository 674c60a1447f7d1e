#pragma once
// A raw PCM track file of a take, written straight through to the kernel (no
// buffer of its own), so that every write's result - a full disk above all -
// is known at the call that made it, with its errno.
//
// Threads: one thread at a time (the recorder's GUI thread during the take,
// the finishing job after it).

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace velmarinth::recording {

class PcmFile {
public:
    PcmFile() = default;
    ~PcmFile();
    PcmFile(const PcmFile &) = delete;
    PcmFile &operator=(const PcmFile &) = delete;

    // Creates or truncates the file for writing. false with error() set.
    bool open(const QString &path);
    bool isOpen() const { return m_fd >= 0; }
    void close();

    // Writes all of `data` (or `size` bytes). false with error() set when
    // anything was not written; the bytes that did go in stay in the file.
    bool write(const QByteArray &data) { return write(data.constData(), data.size()); }
    bool write(const char *data, qint64 size);
    // Writes `bytes` zero bytes from the shared silence block.
    bool writeSilence(qint64 bytes);

    // errno of the last failed call (0 after a success).
    int error() const { return m_error; }
    QString errorText() const;

    // Appends zero bytes to an existing file until it is `targetBytes` long;
    // nothing when it is that long already. false (with errno in *error)
    // when the file cannot be opened or the silence cannot be written.
    static bool padTo(const QString &path, qint64 targetBytes, int *error = nullptr);

    // One block of 65536 zero bytes shared by every writer of silence.
    static const QByteArray &silenceBlock();

private:
    int m_fd = -1;
    int m_error = 0;
};

} // namespace velmarinth::recording
