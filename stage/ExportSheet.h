#pragma once
// The editor's export sheet: a scrim over the whole window with a card of
// five tabs (Video, GIF, Guide, Text, Share) and the session actions. It
// exports nothing: the session viewer hands it the open session's facts as an
// ExportRequest, opens it on a tab and carries out the signals. GUI thread only.

#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QWidget>

class QButtonGroup;
class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace velmarinth::stage {

// The facts of the open session the sheet's rules and estimates need.
struct ExportRequest {
    QSize sourceSize;         // invalid: 1920 × 1080 is assumed
    double durationSec = 0.0;
    double trimInSec = -1.0;  // negative: no trim start
    double trimOutSec = -1.0; // negative: runs to durationSec
    bool hasVideo = true;
    bool isProject = false;
    bool trimmed = false;
    QStringList includes;     // short labels of what a video export contains
    qint64 sourceBytes = 0;
    bool hasSpan = false;
    QString spanLabel;
    double spanStartSec = 0.0;
    double spanEndSec = 0.0;
    int snapshotCount = 0;
    int selectedSnapshot = -1;
    bool canExtractText = false;
    bool hasRecapText = false;
    bool snapshotOnly = false;
};

class ExportSheet : public QWidget {
    Q_OBJECT
public:
    enum Tab { VideoTab = 0, GifTab, GuideTab, TextTab, ShareTab };

    explicit ExportSheet(QWidget *parent = nullptr);

    // Copies the record (non-finite times count as 0) and refreshes every
    // rule and estimate.
    void setState(const ExportRequest &state);
    void open(int tab);
    void dismiss();
    static int tabIndexFor(const QString &name);

    // The size "Export video" asks for; 0 × 0 for the Original shape.
    QSize outputSize() const;
    int currentTab() const { return m_tab; }
    const ExportRequest &state() const { return m_state; }

    // Texts of the estimates; exposed for the window's own checks.
    static QString formatBytes(double bytes);
    static QString formatDuration(double seconds);

signals:
    void exportVideoRequested(int outW, int outH);
    void exportGifRequested(bool selectedSpan, int width, int fps);
    void guideExportRequested(const QString &format);
    void extractTextRequested(bool allSnapshots);
    void copyVideoRequested();
    void copyRecapRequested();
    void revealRecordingRequested();
    void revealSessionRequested();
    void deleteSessionRequested();
    void resetEditsRequested();
    void closed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *buildVideoPage();
    QWidget *buildGifPage();
    QWidget *buildGuidePage();
    QWidget *buildTextPage();
    QWidget *buildSharePage();
    void selectTab(int tab);
    void refresh();
    void updateVideoEstimate();
    void updateGifEstimate();
    double clipSeconds() const;
    QSize sourceOrDefault() const;

    ExportRequest m_state;
    int m_tab = 0;
    QPointer<QWidget> m_watched;

    QFrame *m_card = nullptr;
    QStackedWidget *m_pages = nullptr;
    QButtonGroup *m_tabs = nullptr;
    QPushButton *m_revealSession = nullptr;
    // Video.
    QButtonGroup *m_shapes = nullptr;
    QLabel *m_originalSubtitle = nullptr;
    QFrame *m_qualityFrame = nullptr;
    QButtonGroup *m_quality = nullptr;
    QLabel *m_upscale = nullptr;
    QWidget *m_includes = nullptr;
    QVBoxLayout *m_includesLayout = nullptr;
    QLabel *m_videoEstimate = nullptr;
    QPushButton *m_resetEdits = nullptr;
    QPushButton *m_exportVideo = nullptr;
    // GIF.
    QButtonGroup *m_gifRange = nullptr;
    QButtonGroup *m_gifWidth = nullptr;
    QButtonGroup *m_gifFps = nullptr;
    QLabel *m_gifEstimate = nullptr;
    QPushButton *m_exportGif = nullptr;
    // Guide.
    QLabel *m_guideDescription = nullptr;
    QList<QPushButton *> m_guideRows;
    QPushButton *m_exportPdf = nullptr;
    // Text.
    QButtonGroup *m_textScope = nullptr;
    QPushButton *m_extractText = nullptr;
    // Share.
    QPushButton *m_copyVideo = nullptr;
    QPushButton *m_copyRecap = nullptr;
    QPushButton *m_revealRecording = nullptr;
};

} // namespace velmarinth::stage
