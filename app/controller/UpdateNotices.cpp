/*
 * Turns the answers of an update check into notices and decides whether and when each is shown.
 * updateAvailable, upToDate and checkFailed first sort out background answers that are to stay
 * quiet; the static builders then make a Notice, and present logs it and gives it to the presenter
 * or to the message box. The versions already announced and the one held notice are shared between
 * updateAvailable and recordingEnded. The recording flag has to be cleared before recordingEnded
 * is called, or the notice stays held.
 */
#include "app/controller/UpdateNotices.h"

#include "app/controller/ControllerLog_p.h"
#include "app/shell/SparkleUpdater.h"
#include "app/shell/UrlScheme.h"
#include "gui/stagekit/MessageBoxStyle.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace velmarinth {
namespace {

// UpdateNotices is no QObject and so inherits no tr; this one gives the file's strings their
// translation context.
QString tr(const char *text)
{
    return QCoreApplication::translate("UpdateNotices", text);
}

// For display and the log only: the announced and held checks compare item.version. An item with
// version 120 and short version 2.1 reads as 2.1, and without a short version as 120.
QString shownVersion(const AppcastItem &item)
{
    return item.shortVersion.isEmpty() ? item.version : item.shortVersion;
}

// The headline and the detail of a notice live in one plain text: the
// first paragraph is the headline.
const QString kParagraph = QStringLiteral("\n\n");

} // namespace

UpdateNotices::UpdateNotices(std::function<QWidget *()> parentWindow)
    : m_parentWindow(std::move(parentWindow))
{
}

// An empty presenter brings the message box back, since present tests it on each notice.
void UpdateNotices::setPresenter(Presenter presenter)
{
    m_presenter = std::move(presenter);
}

bool UpdateNotices::isWebPage(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

bool UpdateNotices::openPage(const QUrl &url)
{
    // Checked again here because callers can pass a URL that did not come through availableNotice.
    // False also comes back when the desktop fails to open the page.
    if (!isWebPage(url)) {
        qCWarning(lcApp) << "Update page not opened: not a web page";
        return false;
    }
    qCInfo(lcApp).noquote() << "Opening the update's page:" << urlscheme::redactedForLog(url);
    return QDesktopServices::openUrl(url);
}

UpdateNotices::Notice UpdateNotices::availableNotice(const AppcastItem &item, bool userInitiated)
{
    Notice notice;
    notice.kind = Notice::Kind::UpdateAvailable;
    notice.userInitiated = userInitiated;
    notice.version = item.version;
    notice.title = tr("Software Update");
    // Both versions go in through one arg call, so a % sequence inside the first is not filled by
    // the second. The feed's title is appended after that and is not scanned for placeholders.
    notice.text = tr("A new version of Velmarinth is available.") + kParagraph
        + tr("Velmarinth %1 is out — you have %2.").arg(shownVersion(item), SparkleUpdater::currentVersion());
    // The release's own title is the feed's text: shown as it is, as plain text.
    if (!item.title.isEmpty())
        notice.text += kParagraph + item.title;
    // Strict parsing leaves a malformed address invalid instead of repairing it; pageUrl then
    // stays empty and the box has just an OK button.
    const QUrl page(item.infoUrl, QUrl::StrictMode);
    if (isWebPage(page))
        notice.pageUrl = page;
    return notice;
}

UpdateNotices::Notice UpdateNotices::upToDateNotice()
{
    Notice notice;
    notice.kind = Notice::Kind::UpToDate;
    notice.userInitiated = true;
    notice.title = tr("Software Update");
    notice.text = tr("You’re up to date.") + kParagraph
        + tr("Velmarinth %1 is the newest version available.").arg(SparkleUpdater::currentVersion());
    return notice;
}

UpdateNotices::Notice UpdateNotices::failedNotice(const QString &reason)
{
    Notice notice;
    notice.kind = Notice::Kind::Failed;
    notice.userInitiated = true;
    notice.title = tr("Software Update");
    // The fallback keeps the text non-empty, which the access to its first character needs. A
    // reason of " timed out " becomes "Timed out."
    QString why = reason.trimmed();
    if (why.isEmpty())
        why = tr("no reason was given");
    why[0] = why[0].toUpper();
    if (!why.endsWith(QLatin1Char('.')))
        why += QLatin1Char('.');
    notice.text = tr("Couldn’t check for updates.") + kParagraph + why;
    return notice;
}

void UpdateNotices::updateAvailable(const AppcastItem &item, bool userInitiated)
{
    qCInfo(lcApp).noquote() << "An update is available:" << shownVersion(item)
                            << (userInitiated ? "(user-initiated check)" : "(background check)");
    const Notice notice = availableNotice(item, userInitiated);
    if (userInitiated) {
        // Asked for: answered at once, even during a take (the box does not
        // stop it) and however often the version was shown already.
        m_announced.insert(item.version);
        // Only a held notice for this same version is dropped; one for another version still waits
        // for the take's end.
        if (m_held && m_held->version == item.version)
            m_held.reset();
        present(notice);
        return;
    }
    if (m_announced.contains(item.version)) {
        qCInfo(lcApp) << "Update notice already shown this run";
        return;
    }
    if (SparkleUpdater::recordingInFlight()) {
        // The newest version found wins; it is shown once the take ends.
        qCInfo(lcApp) << "Update notice held until the take ends";
        // The version is not marked as announced yet: recordingEnded would then discard the notice
        // unseen.
        m_held = notice;
        return;
    }
    // Marked before presenting, so an answer arriving from inside the presenter finds the version
    // already announced.
    m_announced.insert(item.version);
    present(notice);
}

void UpdateNotices::upToDate(bool userInitiated)
{
    if (!userInitiated) {
        qCInfo(lcApp) << "Background update check: up to date";
        return;
    }
    present(upToDateNotice());
}

void UpdateNotices::checkFailed(const QString &reason, bool userInitiated)
{
    if (!userInitiated) {
        qCInfo(lcApp) << "Background update check failed; nothing shown";
        return;
    }
    present(failedNotice(reason));
}

void UpdateNotices::recordingEnded()
{
    if (!m_held || SparkleUpdater::recordingInFlight())
        return;
    const Notice notice = *m_held;
    // Emptied before presenting, so hasHeldNotice is already false when the presenter runs.
    m_held.reset();
    if (m_announced.contains(notice.version))
        return;
    m_announced.insert(notice.version);
    present(notice);
}

void UpdateNotices::present(const Notice &notice)
{
    // What the user was told, in the log (quoted: it carries the feed's and
    // the network's words).
    qCInfo(lcApp) << "Update notice shown:" << notice.text;
    if (m_presenter) {
        m_presenter(notice);
        return;
    }
    showBox(notice);
}

void UpdateNotices::showBox(const Notice &notice)
{
    // One notice at a time: a newer answer replaces an open one.
    if (m_box)
        m_box->close();
    // Cuts at the first break only, so later paragraphs stay in the detail. For "You’re up to
    // date." the break is at 18 and the detail starts at 20; without a break the whole text is the
    // headline.
    const qsizetype cut = notice.text.indexOf(kParagraph);
    const QString headline = cut < 0 ? notice.text : notice.text.left(cut);
    const QString detail = cut < 0 ? QString() : notice.text.mid(cut + kParagraph.size());

    QWidget *parent = m_parentWindow ? m_parentWindow() : nullptr;
    const auto icon = notice.kind == Notice::Kind::Failed ? QMessageBox::Warning : QMessageBox::Information;
    auto *box = new QMessageBox(icon, notice.title, headline, QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("updateNoticeBox"));
    box->setTextFormat(Qt::PlainText);
    if (!detail.isEmpty()) {
        // Qt makes the informative label in this call, so the lookup by its internal name has to
        // come after it.
        box->setInformativeText(detail);
        // The detail carries the feed's and the network's words: plain text.
        if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextFormat(Qt::PlainText);
    }
    if (notice.pageUrl.isValid()) {
        QPushButton *open = box->addButton(tr("View Release Page"), QMessageBox::AcceptRole);
        open->setObjectName(QStringLiteral("updatePageButton"));
        // As the only reject button this is also what Escape and close() resolve to, which lets a
        // newer notice close this box.
        box->addButton(tr("Later"), QMessageBox::RejectRole);
        box->setDefaultButton(open);
        // Copied for the click handler, which runs after showBox has returned and the notice may
        // be gone.
        const QUrl page = notice.pageUrl;
        QObject::connect(open, &QPushButton::clicked, box, [page] { openPage(page); });
    } else {
        box->addButton(tr("OK"), QMessageBox::AcceptRole);
    }
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Modeless to the event loop: takes, mirroring and checks go on.
    box->setWindowModality(parent ? Qt::WindowModal : Qt::NonModal);
    widenMessageBox(box, 380);
    // A guarded pointer: it turns null by itself when the closed box is deleted.
    m_box = box;
    box->open();
}

} // namespace velmarinth
