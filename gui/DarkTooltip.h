#pragma once
// One dark, rounded label shows every tool tip of the application. Installed
// once as an application-wide event filter, it answers each tool-tip request
// itself, so widgets only set their tool-tip text. GUI thread only.

#include <QObject>
#include <QPoint>
#include <QLabel>
#include <QPointer>


namespace velmarinth {

class DarkTooltip : public QObject {
    Q_OBJECT
public:
    // Creates the one instance (parented to the application) and installs it
    // as an event filter on the application; later calls do nothing.
    static void install();
    // The installed instance, or null before install().
    static DarkTooltip *instance();

    bool eventFilter(QObject *watched, QEvent *event) override;

    // Shows text 14 px right of and 20 px below the global position, kept
    // inside the screen's available area and flipped above the pointer near
    // the bottom edge.
    void showTip(const QString &text, const QPoint &globalPos);

    // The tip label; null until the first tip was shown.
    QLabel *label() const { return m_label; }

private:
    explicit DarkTooltip(QObject *parent);
    void hideTip();

    QPointer<QLabel> m_label;
};

} // namespace velmarinth
