#pragma once
// The editor's bottom edit bar: a trim range, the clip length and the source
// size fed by the main window, an audio popover with system and microphone
// volumes and a mute toggle, Reset, and "⬇ Export video" (the button named
// "exportBtn" that the controller drives during an export). The main window
// builds and feeds it but does not show it. GUI thread only.

#include "gui/EditPanelRequest.h"
#include "gui/ExportViewInterfaces.h"
#include "gui/LibraryViewInterfaces.h"

#include <QFrame>

class QLabel;
class QPushButton;
class QSlider;

namespace velmarinth {

class EditPanel : public QFrame, public EditPanelInterface, public EditPanelExportInterface {
    Q_OBJECT
public:
    explicit EditPanel(QWidget *parent = nullptr);

    // Numbers that are not finite count as 0.
    void setDuration(double seconds);
    void setTrim(double in, double out);
    void setSourceSize(int width, int height);
    void resetEdits() override;

    // What the controller's export flow calls.
    QWidget *editPanelWidget() override { return this; }
    QMetaObject::Connection connectExportRequested(QObject *context, ExportHandler handler) override
    {
        return connect(this, &EditPanel::exportRequested, context, std::move(handler));
    }

    double trimIn() const { return m_trimIn; }
    double trimOut() const { return m_trimOut; }
    double duration() const { return m_duration; }
    QSize sourceSize() const { return {m_sourceWidth, m_sourceHeight}; }
    bool isMuted() const { return m_muted; }
    QFrame *audioPopover() const { return m_popover; }

    // Where the popover goes for a button at `buttonGlobal` (its top-left)
    // of `buttonSize`, inside `bounds`: above and right-aligned, or below
    // when there is no room above.
    static QPoint popoverPosition(QSize popover, QPoint buttonGlobal, QSize buttonSize, const QRect &bounds);

public slots:
    void onExport();
    void showAudioMenu();

signals:
    void exportRequested(const velmarinth::EditSpec &spec);
    void resetRequested();
    void preExport();

private:
    void toggleMute();

    double m_trimIn = 0.0;
    double m_trimOut = -1.0;
    double m_duration = 0.0;
    int m_sourceWidth = 1920;
    int m_sourceHeight = 1080;
    bool m_muted = false;
    int m_savedSystemVolume = 100;
    int m_savedMicVolume = 100;

    QSlider *m_systemSlider = nullptr;
    QSlider *m_micSlider = nullptr;
    QLabel *m_systemValue = nullptr;
    QLabel *m_micValue = nullptr;
    QPushButton *m_audioBtn = nullptr;
    QPushButton *m_muteBtn = nullptr;
    QPushButton *m_resetBtn = nullptr;
    QPushButton *m_exportBtn = nullptr;
    QPushButton *m_gifBtn = nullptr;
    QFrame *m_popover = nullptr;
};

} // namespace velmarinth
