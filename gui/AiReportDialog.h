#pragma once
// The "Report AI content" window: pick one of the recent AI results (or
// other AI content), say what is wrong, optionally describe it, and send it
// through the AI report centre; then it says how the report left and, when
// it could not be delivered automatically, offers the text to copy. At
// most one at a time (present). Everything from outside is shown as plain
// text.
//
// Threads: the GUI thread.

#include "ai/AiReportCenter.h"

#include <QDialog>
#include <QList>
#include <QString>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace velmarinth {

class AiReportDialog : public QDialog {
    Q_OBJECT
public:
    AiReportDialog(QWidget *parent, const QString &feature);
    ~AiReportDialog() override;

    // Shows the single dialog, creating it when there is none.
    static AiReportDialog *present(QWidget *parent, const QString &feature);
    static AiReportDialog *current();
    static QString snippet(const QString &text);

    bool isSending() const { return m_sending; }

private:
    void reloadResults();
    void selectFeature(const QString &feature);
    void updateOutputView();
    void onSend();
    void onSent(ai::AiReportCenter::Route route, const QString &text);
    void copyReport();

    QList<ai::AiReportCenter::RecentOutput> m_outputs;
    QComboBox *m_resultCombo = nullptr;
    QPlainTextEdit *m_outputView = nullptr;
    QComboBox *m_reasonCombo = nullptr;
    QPlainTextEdit *m_detailsEdit = nullptr;
    QLabel *m_statusLabel = nullptr;
    QPushButton *m_sendButton = nullptr;
    QPushButton *m_copyButton = nullptr;
    QPushButton *m_closeButton = nullptr;
    QString m_copyText;
    bool m_sending = false;
};

} // namespace velmarinth
