#pragma once
// The card in which the sidebar's live feed shows one AI answer: a header
// (icon, title, time, copy and report buttons), a thin separator and the
// answer, which shows an animated "Processing" indicator until the first
// chunk arrives. The card only shows text, always as plain text: AI output
// is never interpreted as markup.
//
// Threads: the GUI thread; sigAppend/sigSet may be emitted from any thread
// and reach the card queued.

#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;
class QTimer;

namespace velmarinth {

class AIFeedCard : public QFrame {
    Q_OBJECT
public:
    AIFeedCard(const QString &kind, const QString &title, const QString &icon, int hue, QWidget *parent = nullptr);

    void appendText(const QString &text);
    void setText(const QString &text);
    void finish();

    QString kind() const { return m_kind; }
    int hue() const { return m_hue; }
    QString text() const;
    bool isFinished() const { return m_finished; }
    // "hsl(hue, 55%, 60%)" and "hsla(hue, 40%, 55%, 0.15)".
    static QString accentFor(int hue);
    static QString iconBackgroundFor(int hue);

signals:
    void sigAppend(const QString &text);
    void sigSet(const QString &text);
    void reportRequested();

public slots:
    void onAppend(const QString &text);
    void onSet(const QString &text);
    void copyToClipboard();
    void tickTypingIndicator();

private:
    void buildUi(const QString &title, const QString &icon);
    void applyBodyStyle(const char *colour);
    QString copyButtonStyle(bool copied) const;

    QString m_kind;
    int m_hue = 0;
    QLabel *m_bodyLabel = nullptr;
    QLabel *m_timeLabel = nullptr;
    QPushButton *m_copyButton = nullptr;
    QTimer *m_typingTimer = nullptr;
    bool m_finished = false;
    int m_typingFrame = 0;
};

} // namespace velmarinth
