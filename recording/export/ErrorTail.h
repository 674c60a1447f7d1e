#pragma once
// A child program's error output, read as it comes so that its pipe never
// fills, keeping only the last characters (for the failure message).

#include "recording/export/ExportOutputFile.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

namespace velmarinth::recording {

class ErrorTail {
public:
    static constexpr int kTailChars = 500;

    void add(const QByteArray &bytes)
    {
        if (bytes.isEmpty())
            return;
        m_text += m_decoder(bytes);
        // Looked for before the text is cut: the line may have scrolled out
        // of the tail by the end.
        m_diskFull = m_diskFull || saysDiskFull(m_text);
        if (m_text.size() > kTailChars) {
            m_text.remove(0, m_text.size() - kTailChars);
            // Never start with half of a surrogate pair.
            if (m_text.at(0).isLowSurrogate())
                m_text.remove(0, 1);
        }
    }
    QString text() const { return m_text; }
    // The program said at some point that its disk was full.
    bool sawDiskFull() const { return m_diskFull; }

private:
    QStringDecoder m_decoder{QStringDecoder::Utf8};
    QString m_text;
    bool m_diskFull = false;
};

} // namespace velmarinth::recording
