#pragma once
// The "AI Tokens" card: the signed-in account's AI token balance as a ring
// gauge filled in proportion to the monthly limit with the total in its
// centre, the monthly and bonus parts beside it, a status line under it and
// a tooltip with the sum. Display only: it reacts to no clicks.
//
// Threads: the GUI thread only.

#include <QColor>
#include <QFrame>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

class QLabel;
class QPropertyAnimation;

namespace velmarinth {

// The ring gauge: a track, an arc of `fraction` from 12 o'clock and the
// number in its centre. TokenDisplay writes the three fields and repaints.
class TokenRing : public QWidget {
    Q_OBJECT
public:
    explicit TokenRing(QWidget *parent = nullptr);

    double fraction = 1.0;
    QColor color {QStringLiteral("#6C63FF")};
    QString text = QStringLiteral("0");

protected:
    void paintEvent(QPaintEvent *event) override;
};

class TokenDisplay : public QFrame {
    Q_OBJECT
public:
    explicit TokenDisplay(QWidget *parent = nullptr);

    void setBalance(int monthlyRemaining, int bonusTokens, int monthlyTokenLimit);

    int monthlyRemaining() const { return m_monthlyRemaining; }
    int bonusTokens() const { return m_bonusTokens; }
    int monthlyTokenLimit() const { return m_monthlyTokenLimit; }
    TokenRing *ring() const { return m_ring; }
    QLabel *breakdownLabel() const { return m_breakdownLabel; }
    QLabel *statusLabel() const { return m_statusLabel; }
    // Pulses started since construction (each a 300 ms geometry animation).
    int pulseCount() const { return m_pulses; }

private:
    void buildUi();

    TokenRing *m_ring = nullptr;
    QLabel *m_breakdownLabel = nullptr;
    QLabel *m_statusLabel = nullptr;
    int m_monthlyRemaining = 0;
    int m_bonusTokens = 0;
    int m_monthlyTokenLimit = 10;
    int m_pulses = 0;
    // The running pulse and the geometry it returns to.
    QPointer<QPropertyAnimation> m_pulse;
    QRect m_restingGeometry;
};

} // namespace velmarinth
