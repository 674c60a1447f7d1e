#pragma once
// The two small dialogs around Focus Mode. FocusPromptDialog asks, when an
// iPhone connects, whether to show it full screen; FocusTipsDialog explains
// with two painted pictures how clicks and drags on the mirrored screen make
// snapshots. Both only collect the answer: the caller builds one on its
// stack (parent the main window), runs exec, reads dontAskAgain (and, for
// the prompt, fullScreenChosen) and stores what it needs. Neither deletes
// itself when closed.
//
// Threads: GUI thread only.

#include <QDialog>

class QCheckBox;

namespace velmarinth {

class FocusPromptDialog : public QDialog {
    Q_OBJECT
public:
    explicit FocusPromptDialog(QWidget *parent = nullptr);

    // "Don't show this again" is ticked (readable however the dialog closed).
    bool dontAskAgain() const;
    // "Full screen" was pressed (exec then returned Accepted); false for
    // "Not now", Esc and the window's close button.
    bool fullScreenChosen() const { return m_fullScreenChosen; }

private:
    QCheckBox *m_dontAsk = nullptr;
    bool m_fullScreenChosen = false;
};

class FocusTipsDialog : public QDialog {
    Q_OBJECT
public:
    explicit FocusTipsDialog(QWidget *parent = nullptr);

    bool dontAskAgain() const;

private:
    QCheckBox *m_dontAsk = nullptr;
};

} // namespace velmarinth
