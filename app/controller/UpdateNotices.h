#pragma once
// What the update checks tell the user. An interactive check always
// answers: up to date, a newer version (with a button that opens its page
// in the browser) or why it failed. A background check speaks only of a
// newer version, once per version in a run, and never while a take
// records: its notice waits for the take's end. Nothing is downloaded.
// GUI thread only (the updater's replies and the take flags arrive there).

#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QWidget;

namespace velmarinth {

struct AppcastItem;

class UpdateNotices {
public:
    struct Notice {
        enum class Kind { UpToDate, UpdateAvailable, Failed };
        Kind kind = Kind::UpToDate;
        bool userInitiated = false;
        QString title;
        QString text;    // plain text, never markup
        QString version; // the version offered
        QUrl pageUrl;    // what the box's button opens; empty: no button
    };
    // Shows one notice; the default is a message box over the main window.
    using Presenter = std::function<void(const Notice &)>;

    // parentWindow: where the default box opens (may return null).
    explicit UpdateNotices(std::function<QWidget *()> parentWindow);

    void setPresenter(Presenter presenter);

    // The updater's answers.
    void updateAvailable(const AppcastItem &item, bool userInitiated);
    void upToDate(bool userInitiated);
    void checkFailed(const QString &reason, bool userInitiated);
    // A take ended: a notice held back during it is shown now.
    void recordingEnded();

    // The default box last shown (null once it is closed).
    QWidget *box() const { return m_box; }
    // A held background notice waits for the take's end.
    bool hasHeldNotice() const { return m_held.has_value(); }

    // Only web pages are offered: a feed that names a file or another
    // scheme gets no button, so a click never starts a program.
    static bool isWebPage(const QUrl &url);
    // Opens a web page in the user's browser; false (and nothing opened)
    // for anything else.
    static bool openPage(const QUrl &url);

    static Notice availableNotice(const AppcastItem &item, bool userInitiated);
    static Notice upToDateNotice();
    static Notice failedNotice(const QString &reason);

private:
    void present(const Notice &notice);
    void showBox(const Notice &notice);

    std::function<QWidget *()> m_parentWindow;
    Presenter m_presenter;
    QSet<QString> m_announced;     // versions the user was told of this run
    std::optional<Notice> m_held;  // a background notice waiting for a take's end
    QPointer<QWidget> m_box;
};

} // namespace velmarinth
