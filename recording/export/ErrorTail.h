#pragma once
// A child program's error output, read as it comes so that its pipe never
// fills, keeping only the last characters (for the failure message).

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
        if (m_text.size() > kTailChars) {
            m_text.remove(0, m_text.size() - kTailChars);
            // Never start with half of a surrogate pair.
            if (m_text.at(0).isLowSurrogate())
                m_text.remove(0, 1);
        }
    }
    QString text() const { return m_text; }

private:
    QStringDecoder m_decoder{QStringDecoder::Utf8};
    QString m_text;
};

} // namespace velmarinth::recording
