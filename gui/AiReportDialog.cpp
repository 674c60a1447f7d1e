/*
 * Shows the report window and takes a report from choice to outcome. present() creates the window
 * or brings the open one forward, reloadResults() fills the list from AiReportCenter, and onSend()
 * hands the chosen output, reason and details to submit(). The outcome comes back through the
 * center's sent signal to onSent(), which shows what happened and adjusts the buttons. m_sending
 * spans the time between the two and holds off a second send and a reload of the list.
 */
#include "gui/AiReportDialog.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace velmarinth {

namespace {
// Holds the window without owning it: the QPointer turns null when the window is deleted, which
// tells present() to build a new one.
QPointer<AiReportDialog> &single()
{
    static QPointer<AiReportDialog> dialog;
    return dialog;
}
} // namespace

AiReportDialog::AiReportDialog(QWidget *parent, const QString &feature)
    : QDialog(parent)
{
    setWindowTitle(tr("Report AI content"));
    setMinimumWidth(480);
    setModal(false);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(12);

    auto *intro = new QLabel(tr("Tell us about AI-generated content in Velmarinth that is offensive, harmful, inaccurate "
                                "or otherwise inappropriate. The Velmarinth team reviews every report."),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto *form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignTop);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setVerticalSpacing(10);
    m_resultCombo = new QComboBox(this);
    m_resultCombo->setObjectName(QStringLiteral("resultCombo"));
    m_resultCombo->setAccessibleName(tr("Which AI result"));
    form->addRow(tr("Which result"), m_resultCombo);
    m_outputView = new QPlainTextEdit(this);
    m_outputView->setObjectName(QStringLiteral("outputView"));
    m_outputView->setReadOnly(true);
    m_outputView->setMaximumHeight(110);
    m_outputView->setAccessibleName(tr("The AI output being reported"));
    form->addRow(tr("AI output"), m_outputView);
    m_reasonCombo = new QComboBox(this);
    m_reasonCombo->setObjectName(QStringLiteral("reasonCombo"));
    m_reasonCombo->addItems({tr("Offensive or harmful"), tr("Inaccurate or misleading"), tr("Other")});
    m_reasonCombo->setCurrentIndex(0);
    m_reasonCombo->setAccessibleName(tr("What is wrong"));
    form->addRow(tr("What's wrong"), m_reasonCombo);
    m_detailsEdit = new QPlainTextEdit(this);
    m_detailsEdit->setObjectName(QStringLiteral("detailsEdit"));
    m_detailsEdit->setPlaceholderText(tr("Optional: tell us more"));
    m_detailsEdit->setMaximumHeight(90);
    m_detailsEdit->setAccessibleName(tr("Details"));
    form->addRow(tr("Details"), m_detailsEdit);
    layout->addLayout(form);

    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setWordWrap(true);
    m_statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Hidden until onSend() or onSent() has something to say.
    m_statusLabel->hide();
    layout->addWidget(m_statusLabel);

    auto *buttons = new QDialogButtonBox(this);
    m_copyButton = buttons->addButton(tr("Copy report"), QDialogButtonBox::ActionRole);
    m_copyButton->setObjectName(QStringLiteral("copyButton"));
    m_closeButton = buttons->addButton(QDialogButtonBox::Cancel);
    m_closeButton->setObjectName(QStringLiteral("closeButton"));
    m_sendButton = buttons->addButton(tr("Send report"), QDialogButtonBox::AcceptRole);
    m_sendButton->setObjectName(QStringLiteral("sendButton"));
    m_sendButton->setDefault(true);
    layout->addWidget(buttons);
    // Hidden once every button is in: the box shows its buttons as it
    // lays them out.
    m_copyButton->hide();

    // The buttons act themselves: the box's accepted/rejected would close
    // the window on "Send report".
    connect(m_resultCombo, &QComboBox::currentIndexChanged, this, &AiReportDialog::updateOutputView);
    connect(m_sendButton, &QPushButton::clicked, this, &AiReportDialog::onSend);
    connect(m_closeButton, &QPushButton::clicked, this, &AiReportDialog::close);
    connect(m_copyButton, &QPushButton::clicked, this, &AiReportDialog::copyReport);
    // The center is shared, so its signal may reach a window that is waiting for nothing; onSent()
    // checks m_sending for that.
    connect(ai::AiReportCenter::instance(), &ai::AiReportCenter::sent, this, &AiReportDialog::onSent);

    // In this order, after all widgets exist: selectFeature() searches the m_outputs that
    // reloadResults() fills.
    reloadResults();
    selectFeature(feature);
}

AiReportDialog::~AiReportDialog() = default;

AiReportDialog *AiReportDialog::current() { return single(); }

// An open window is reused: details already typed and the chosen reason stay, and parent is not
// used.
AiReportDialog *AiReportDialog::present(QWidget *parent, const QString &feature)
{
    AiReportDialog *dialog = single();
    if (!dialog) {
        dialog = new AiReportDialog(parent, feature);
        // Set here and not in the constructor, so a window built directly does not delete itself
        // when closed.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        single() = dialog;
    } else {
        if (!dialog->m_sending)
            dialog->reloadResults();
        dialog->selectFeature(feature);
    }
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

// Makes one line for the list: runs of white space, line breaks included, become single blanks.
// The limit is 60 UTF-16 units with the ellipsis: a text of 60 is kept whole, one of 61 is cut to
// 59 plus the ellipsis.
QString AiReportDialog::snippet(const QString &text)
{
    QString s = text.simplified();
    if (s.size() > 60) {
        qsizetype keep = 59;
        // Some characters take two units. If the cut would fall between them, the first half goes
        // too, leaving 58 units and the ellipsis.
        if (s.at(keep - 1).isHighSurrogate())
            --keep;
        s = s.left(keep) + QChar(0x2026);
    }
    return s;
}

// Row i of the combo box stands for m_outputs.at(i). The closing row has the index
// m_outputs.size(), one past the list, which the other methods take as "no stored output".
void AiReportDialog::reloadResults()
{
    m_outputs = ai::AiReportCenter::instance()->recentOutputs();
    // clear() and the first addItem() change the current index and would run updateOutputView() on
    // a half-built list. The view must therefore be updated afterwards, which selectFeature()
    // does.
    const bool wasBlocked = m_resultCombo->blockSignals(true);
    m_resultCombo->clear();
    // The three values go in through one arg() call, so a "%1" inside the AI text is shown as it
    // is and not filled in.
    for (const ai::AiReportCenter::RecentOutput &output : std::as_const(m_outputs))
        m_resultCombo->addItem(QStringLiteral("%1 · %2 — %3")
                                   .arg(output.feature, output.time.toString(QStringLiteral("HH:mm")),
                                        snippet(output.text)));
    m_resultCombo->addItem(tr("Something else (describe it below)"));
    m_resultCombo->blockSignals(wasBlocked);
}

// Picks the first row of that feature, or row 0 if the feature is empty or not found. With no
// stored outputs, row 0 is the "Something else" row.
void AiReportDialog::selectFeature(const QString &feature)
{
    int index = 0;
    if (!feature.isEmpty()) {
        for (int i = 0; i < m_outputs.size(); ++i) {
            if (m_outputs.at(i).feature == feature) {
                index = i;
                break;
            }
        }
    }
    m_resultCombo->setCurrentIndex(index);
    // Called directly because setCurrentIndex() signals only a change: after a reload row 0 is
    // already current, and choosing it would leave the old text in the view.
    updateOutputView();
}

void AiReportDialog::updateOutputView()
{
    const int index = m_resultCombo->currentIndex();
    // Both -1 (nothing selected) and the closing row fail this test and get the hint instead of an
    // output.
    if (index >= 0 && index < m_outputs.size()) {
        m_outputView->setPlainText(m_outputs.at(index).text);
        m_outputView->setEnabled(true);
    } else {
        m_outputView->setPlainText(tr("Describe the AI content in Details below."));
        m_outputView->setEnabled(false);
    }
}

void AiReportDialog::onSend()
{
    if (m_sending)
        return;
    ai::AiReportCenter::Report report;
    const int index = m_resultCombo->currentIndex();
    // For the closing row these three fields keep their defaults, so the test for an empty output
    // below asks for details.
    if (index >= 0 && index < m_outputs.size()) {
        report.feature = m_outputs.at(index).feature;
        report.output = m_outputs.at(index).text;
        report.usageId = m_outputs.at(index).usageId;
    }
    report.reason = m_reasonCombo->currentText();
    report.comment = m_detailsEdit->toPlainText();
    // Details made only of blanks and line breaks count as none; otherwise the comment is passed
    // on untrimmed.
    if (report.output.isEmpty() && report.comment.trimmed().isEmpty()) {
        m_statusLabel->setText(tr("Please describe the AI content in Details."));
        m_statusLabel->show();
        m_detailsEdit->setFocus();
        return;
    }
    // Set before submit(): if sent is emitted while submit() still runs, onSent() would otherwise
    // drop it as not meant for this window.
    m_sending = true;
    m_sendButton->setEnabled(false);
    m_sendButton->setText(tr("Sending…"));
    m_statusLabel->hide();
    ai::AiReportCenter::instance()->submit(report);
}

void AiReportDialog::onSent(ai::AiReportCenter::Route route, const QString &text)
{
    if (!m_sending)
        return;
    m_sending = false;
    // Kept on every route, so copyReport() has the text whenever its button is shown.
    m_copyText = text;
    m_sendButton->setText(tr("Send report"));
    switch (route) {
    case ai::AiReportCenter::Route::Backend:
        m_statusLabel->setText(tr("Thank you — your report was sent to the Velmarinth team."));
        // The button is still disabled from onSend() and now goes away, so a delivered report is
        // not sent again from here.
        m_sendButton->hide();
        m_closeButton->setText(tr("Close"));
        break;
    case ai::AiReportCenter::Route::Email:
        m_statusLabel->setText(tr("Your email app has opened with the report filled in. Press Send there to deliver it "
                                  "to %1.")
                                   .arg(ai::AiReportCenter::supportEmail()));
        m_sendButton->hide();
        // Opening the email app delivers nothing yet, so the report can also be copied.
        m_copyButton->show();
        m_closeButton->setText(tr("Close"));
        break;
    case ai::AiReportCenter::Route::Manual:
        m_statusLabel->setText(tr("No email app is set up on this PC. Copy the report and email it to %1.")
                                   .arg(ai::AiReportCenter::supportEmail()));
        // The only route that gives the Send button back, so the user can try again.
        m_sendButton->setEnabled(true);
        m_copyButton->show();
        break;
    }
    m_statusLabel->show();
}

void AiReportDialog::copyReport()
{
    // The copy button is first shown by onSent(), after m_copyText has been stored.
    QApplication::clipboard()->setText(m_copyText);
    if (!m_statusLabel->text().endsWith(QStringLiteral("Copied.")))
        m_statusLabel->setText(m_statusLabel->text() + QLatin1Char('\n') + tr("Copied."));
}

} // namespace velmarinth
