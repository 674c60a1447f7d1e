#pragma once
// The editor's AI chat drawer: the last few exchanges as bubbles, Keep / Undo /
// Adjust… for the latest applied edit, the token balance, example chips, the
// "/" verb menu, a status line and the polish-plan checklist. It does no AI
// work and never touches the edit model: every action leaves as a signal and
// every result comes back through a setter. GUI thread only.

#include "recording/edit/EditContext.h"
#include "recording/edit/EditRecords.h"

#include <QFrame>
#include <QList>
#include <QString>

#include <vector>

class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmarinth::stage {

class DirectorDrawer : public QFrame {
    Q_OBJECT
public:
    explicit DirectorDrawer(QWidget *parent = nullptr);
    ~DirectorDrawer() override;

    // Rebuilds the conversation only when some text differs from the last list.
    void setHistory(const std::vector<recording::EditHistoryEntry> &history);
    void setOutcomeActionsVisible(bool visible);
    // Empty text hides the status line. The text is shown as plain text.
    void setStatus(const QString &text, bool warning);
    // left < 0: balance unknown (row hidden); total < 1: no allowance known.
    void setTokens(int left, int total);
    void setGuideMode(bool on);
    void clearInput();
    void focusInput();
    // The container the viewer puts its write-up card into; shown in guide mode.
    QWidget *guideSlot() const { return m_guideSlot; }

    // Polish plan checklist.
    void setPending(bool pending);
    void setPolishPlan(const QList<recording::PolishStep> &steps, const QString &note, bool applicable);
    std::vector<recording::EditOp> checkedPlanOps() const;
    void clearPlan();

    bool guideMode() const { return m_guideMode; }
    // How many times the conversation was rebuilt (lets a caller see that an
    // equal history or an unchanged mode cost nothing).
    int rebuildCount() const { return m_rebuilds; }
    // The verb menu, while it is open (null otherwise).
    QMenu *verbMenu() const { return m_verbMenu; }

    // The assistant failure test: "Nothing matched", "Nothing changed",
    // "Couldn't…", "Could not…" (trimmed, any case).
    static bool didFailed(const QString &did);
    static bool didUndone(const QString &did);
    // The dot colour for one detail part of an applied edit.
    static QString detailColour(const QString &part);
    // The dot colour of a plan step's kind (compared exactly).
    static QString kindColour(const QString &kind);

signals:
    void closeRequested();
    void commandSubmitted(const QString &instruction);
    void keepRequested();
    void undoRequested();
    void adjustRequested();
    void polishRequested();
    void applyPlanRequested();
    void reportRequested();
    void recapShortcutRequested(bool perSnapshot);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void buildChips();
    void rebuildConversation();
    QFrame *addBubble(bool user, const QString &richText, QWidget **contentHost);
    void capBubbles();
    void updateTokenFill();
    void openVerbMenu();
    void fillInput(const QString &text);
    void onTick(int index, bool on);
    void updateApplyButton();
    void clearPlanRows();

    bool m_guideMode = false;
    int m_tokensLeft = -1;
    int m_tokensTotal = 0;
    QWidget *m_outcomeRow = nullptr;
    bool m_outcomeVisible = false;
    std::vector<recording::EditHistoryEntry> m_history;
    QList<QFrame *> m_bubbles;
    QWidget *m_guideSlot = nullptr;
    int m_rebuilds = 0;

    QWidget *m_tokenRow = nullptr;
    QLabel *m_tokenLabel = nullptr;
    QWidget *m_gaugeTrack = nullptr;
    QWidget *m_gaugeFill = nullptr;
    QScrollArea *m_convo = nullptr;
    QVBoxLayout *m_hostLayout = nullptr;
    QWidget *m_bubbleList = nullptr;
    QVBoxLayout *m_bubbleLayout = nullptr;
    QFrame *m_inputFrame = nullptr;
    QPlainTextEdit *m_input = nullptr;
    QWidget *m_chipHost = nullptr;
    QLabel *m_status = nullptr;
    QMenu *m_verbMenu = nullptr;

    // Polish plan.
    QFrame *m_plan = nullptr;
    QLabel *m_planTitle = nullptr;
    QLabel *m_planNote = nullptr;
    QWidget *m_planRows = nullptr;
    QPushButton *m_polishBtn = nullptr;
    QPushButton *m_applyBtn = nullptr;
    QList<recording::PolishStep> m_planSteps;
    bool m_planApplicable = false;
    QList<QPushButton *> m_planChecks;
};

} // namespace velmarinth::stage
