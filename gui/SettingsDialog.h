#pragma once
// A self-contained settings page: a scrolling column of five cards (AirPlay
// receiver, Recording, AI, Privacy, Help), a Cancel / Apply row and a
// version line. It edits nothing by itself: Apply emits the edited name and
// PIN mode as one AppSettings record, Cancel emits cancelled, and the
// usage-data box reports each change at once through analyticsToggleChanged
// (not through Apply's record). The quality and AI choices have no field in
// the record and are not kept. Whoever shows the page decides whether it is
// a window or an embedded page and when it closes; it never closes itself.
//
// The help links open pages of the web site whose address the settings
// store gives.
//
// Threads: GUI thread only.

#include "foundation/SettingsStore.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace velmarinth {

class SettingsDialog : public QWidget {
    Q_OBJECT
public:
    explicit SettingsDialog(QWidget *parent = nullptr);
    ~SettingsDialog() override;

    // The record Apply sends for the page as it stands.
    AppSettings currentSettings() const;

signals:
    void applied(const velmarinth::AppSettings &settings);
    void cancelled();
    void analyticsToggleChanged(bool enabled);

private:
    void setupUi();
    void openSitePage(const QString &path);

    QLineEdit *m_nameEdit = nullptr;
    QCheckBox *m_pinCheck = nullptr;
    QComboBox *m_qualityCombo = nullptr;
    QCheckBox *m_aiCheck = nullptr;
    QCheckBox *m_analyticsCheck = nullptr;
    QPushButton *m_applyButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
};

} // namespace velmarinth
