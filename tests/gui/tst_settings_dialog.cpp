// The settings page, offscreen: the values it starts from, the record Apply
// sends (trimmed name, stored PIN mode, nothing of the choices no field
// carries), the usage-data box reporting at once and apart from Apply,
// Cancel, and the two help links caught by a URL handler.

#include "foundation/SettingsStore.h"
#include "gui/SettingsDialog.h"
#include "tests/support/TestMain.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

using namespace velmarinth;

namespace {

// Finds a descendant at any depth by object name and type, so the names used in these tests must
// match the objectName values the dialog sets. A missing name or a wrong type gives null.
template <typename T>
T *child(QWidget &w, const char *name)
{
    return w.findChild<T *>(QLatin1String(name));
}

// Clicks Apply and returns the one record it sends. The spy lives just for this call, so earlier
// clicks are not counted. Another number of signals gives a made-up record whose name holds the
// count, such as "<0 applied>", so a comparison with a real name fails and prints it.
AppSettings appliedOnce(SettingsDialog &dialog)
{
    QSignalSpy applied(&dialog, &SettingsDialog::applied);
    QTest::mouseClick(child<QPushButton>(dialog, "applyButton"), Qt::LeftButton);
    if (applied.count() != 1)
        return AppSettings {QStringLiteral("<%1 applied>").arg(applied.count()), false, QString(), false};
    return applied.first().first().value<AppSettings>();
}

// Receives the URLs the page asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Must stay a slot taking one QUrl: setUrlHandler() is given the name "open" as text and calls
    // it through the meta-object.
    void open(const QUrl &url) { urls.append(url); }
};

} // namespace

class SettingsDialogTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test function and each data row, so a test may store other values, as
    // startsFromTheStoredValues() does, without changing where the next one starts. The expected
    // "Studio Mac", PIN on and usage data off come from here.
    void init()
    {
        SettingsStore::instance().save({{QStringLiteral("receiver_name"), QStringLiteral("Studio Mac")},
                                        {QStringLiteral("require_pin"), true},
                                        {QStringLiteral("analytics_enabled"), false}});
    }

    void startsFromTheStoredValues();
    void applySendsTrimmedNameAndStoredPin_data();
    void applySendsTrimmedNameAndStoredPin();
    void choicesWithoutAFieldAreNotSent();
    void usageBoxReportsAtOnceAndApart();
    void cancelOnlyEmits();
    void helpLinksOpenTheWebSite_data();
    void helpLinksOpenTheWebSite();
};

void SettingsDialogTest::startsFromTheStoredValues()
{
    SettingsDialog dialog;
    QCOMPARE(child<QLineEdit>(dialog, "receiverNameEdit")->text(), QStringLiteral("Studio Mac"));
    QVERIFY(child<QCheckBox>(dialog, "pinCheck")->isChecked());
    QCOMPARE(child<QComboBox>(dialog, "qualityCombo")->currentText(), QStringLiteral("1080p"));
    QCOMPARE(child<QComboBox>(dialog, "qualityCombo")->count(), 3);
    QVERIFY(child<QCheckBox>(dialog, "aiCheck")->isChecked());
    QVERIFY(!child<QCheckBox>(dialog, "analyticsCheck")->isChecked());
    QCOMPARE(child<QLabel>(dialog, "versionLabel")->text(), QStringLiteral("Velmarinth 1.0.35"));
    // Qt style sheets write the :: of a C++ namespace as --, so this selector matches
    // velmarinth::SettingsDialog. The whole sheet is compared, spaces included.
    QCOMPARE(dialog.styleSheet(), QStringLiteral("velmarinth--SettingsDialog { background-color: #111114; }"));
    // Every control says what it is and shows it can be clicked.
    for (const char *name : {"pinCheck", "qualityCombo", "aiCheck", "analyticsCheck", "whatWeCollectButton",
                             "knowledgeBaseButton", "cancelButton", "applyButton"}) {
        QWidget *w = child<QWidget>(dialog, name);
        QVERIFY2(w, name);
        QCOMPARE(w->cursor().shape(), Qt::PointingHandCursor);
        QVERIFY2(!w->accessibleName().isEmpty() && !w->toolTip().isEmpty(), name);
    }

    // With nothing stored, the generated name and the defaults.
    SettingsStore::instance().save({{QStringLiteral("receiver_name"), QString()},
                                    {QStringLiteral("require_pin"), false},
                                    {QStringLiteral("analytics_enabled"), true}});
    SettingsDialog fresh;
    // An empty stored name counts as none chosen: the field shows the generated name instead of
    // staying blank.
    QCOMPARE(child<QLineEdit>(fresh, "receiverNameEdit")->text(), SettingsStore::defaultReceiverName());
    QVERIFY(!child<QCheckBox>(fresh, "pinCheck")->isChecked());
    QVERIFY(child<QCheckBox>(fresh, "analyticsCheck")->isChecked());
}

// Each row starts from "Studio Mac" with PIN on, as init() stored them. The blank row expects an
// empty name in the record, not the stored one, and the last row's single click turns PIN from
// true to false.
void SettingsDialogTest::applySendsTrimmedNameAndStoredPin_data()
{
    QTest::addColumn<QString>("typed"); // empty: left as loaded
    QTest::addColumn<bool>("togglePin");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("pin");
    QTest::newRow("unchanged") << QString() << false << "Studio Mac" << true;
    QTest::newRow("spaces around") << "  Lab iPad \t" << false << "Lab iPad" << true;
    QTest::newRow("blank name") << "    " << false << "" << true;
    QTest::newRow("PIN switched off") << "Desk" << true << "Desk" << false;
}

void SettingsDialogTest::applySendsTrimmedNameAndStoredPin()
{
    QFETCH(QString, typed);
    QFETCH(bool, togglePin);
    QFETCH(QString, name);
    QFETCH(bool, pin);
    SettingsDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    if (!typed.isEmpty()) {
        QLineEdit *edit = child<QLineEdit>(dialog, "receiverNameEdit");
        // keyClicks() adds to what the field holds; without clear() the last row would send
        // "Studio MacDesk".
        edit->clear();
        QTest::keyClicks(edit, typed);
    }
    if (togglePin)
        child<QCheckBox>(dialog, "pinCheck")->click();
    const AppSettings sent = appliedOnce(dialog);
    QCOMPARE(sent.receiverName, name);
    QCOMPARE(sent.requirePin, pin);
    QCOMPARE(sent.sessionsFolder, QString());
    // Apply changes nothing stored and leaves the page as it is.
    QCOMPARE(SettingsStore::instance().receiverName(), QStringLiteral("Studio Mac"));
    QVERIFY(dialog.isVisible());
}

void SettingsDialogTest::choicesWithoutAFieldAreNotSent()
{
    SettingsDialog dialog;
    const AppSettings before = appliedOnce(dialog);
    // On a combo that is not editable, setCurrentText() selects an existing item with that text
    // and otherwise changes nothing, so "4K" must match the item's spelling.
    child<QComboBox>(dialog, "qualityCombo")->setCurrentText(QStringLiteral("4K"));
    child<QCheckBox>(dialog, "aiCheck")->click();
    const AppSettings after = appliedOnce(dialog);
    QCOMPARE(after.receiverName, before.receiverName);
    QCOMPARE(after.requirePin, before.requirePin);
    QCOMPARE(after.sessionsFolder, before.sessionsFolder);
    QCOMPARE(after.analyticsEnabled, before.analyticsEnabled);
    // A fresh page starts from 1080p with AI on, whatever was chosen before.
    SettingsDialog again;
    QCOMPARE(child<QComboBox>(again, "qualityCombo")->currentText(), QStringLiteral("1080p"));
    QVERIFY(child<QCheckBox>(again, "aiCheck")->isChecked());
}

void SettingsDialogTest::usageBoxReportsAtOnceAndApart()
{
    auto *dialog = new SettingsDialog;
    // Frees the dialog on each way out, also when a failed QCOMPARE returns early. The spies are
    // declared later, so they are destroyed before the dialog they watch.
    QScopedPointer<SettingsDialog> owner(dialog);
    QSignalSpy toggled(dialog, &SettingsDialog::analyticsToggleChanged);
    QCOMPARE(toggled.count(), 0); // building the page emits nothing
    const AppSettings before = appliedOnce(*dialog);
    // Made after appliedOnce(), whose own Apply click would otherwise count and break the zero
    // expected below.
    QSignalSpy applied(dialog, &SettingsDialog::applied);

    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QCheckBox *box = child<QCheckBox>(*dialog, "analyticsCheck");
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(box->width() / 2, box->height() / 2));
    // The stored value is off, so the first click reports true and the second false.
    QCOMPARE(toggled.count(), 1);
    QCOMPARE(toggled.first().first().toBool(), true);
    QCOMPARE(applied.count(), 0);
    box->click();
    QCOMPARE(toggled.count(), 2);
    QCOMPARE(toggled.last().first().toBool(), false);
    // A third click leaves the box on while the stored value is off, so a record that followed the
    // box would differ from the earlier one.
    box->click();
    // Apply's record does not follow the box.
    const AppSettings after = appliedOnce(*dialog);
    QCOMPARE(after.analyticsEnabled, before.analyticsEnabled);
    QCOMPARE(toggled.count(), 3);
    // The page stores nothing itself.
    QCOMPARE(SettingsStore::instance().analyticsEnabled(), false);
}

void SettingsDialogTest::cancelOnlyEmits()
{
    SettingsDialog dialog;
    dialog.show();
    QSignalSpy cancelled(&dialog, &SettingsDialog::cancelled);
    QSignalSpy applied(&dialog, &SettingsDialog::applied);
    // An edit that Cancel could lose: afterwards the page must still show it and the store must
    // still hold the old name. The dialog does not hide itself either.
    child<QLineEdit>(dialog, "receiverNameEdit")->setText(QStringLiteral("Changed"));
    QTest::mouseClick(child<QPushButton>(dialog, "cancelButton"), Qt::LeftButton);
    QCOMPARE(cancelled.count(), 1);
    QCOMPARE(applied.count(), 0);
    QVERIFY(dialog.isVisible());
    QCOMPARE(child<QLineEdit>(dialog, "receiverNameEdit")->text(), QStringLiteral("Changed"));
    QCOMPARE(SettingsStore::instance().receiverName(), QStringLiteral("Studio Mac"));
}

// An empty site means the variable is unset and the built-in address is used. The slash row
// expects the base without its trailing slash, so that the path joins as /help and not //help.
void SettingsDialogTest::helpLinksOpenTheWebSite_data()
{
    QTest::addColumn<QByteArray>("site");
    QTest::addColumn<QString>("expectedBase");
    QTest::newRow("override") << QByteArray("http://127.0.0.1:9/site") << "http://127.0.0.1:9/site";
    QTest::newRow("override with a slash") << QByteArray("http://127.0.0.1:9/") << "http://127.0.0.1:9";
    QTest::newRow("built in") << QByteArray() << QString::fromLatin1(SettingsStore::kDefaultWebSiteUrl);
}

void SettingsDialogTest::helpLinksOpenTheWebSite()
{
    QFETCH(QByteArray, site);
    QFETCH(QString, expectedBase);
    if (site.isEmpty())
        qunsetenv("VELMARINTH_WEBSITE_URL");
    else
        qputenv("VELMARINTH_WEBSITE_URL", site);
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    // With both schemes caught, a row's address may use either without a browser opening.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    {
        SettingsDialog dialog;
        dialog.resize(560, 1400);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::mouseClick(child<QPushButton>(dialog, "whatWeCollectButton"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(dialog, "knowledgeBaseButton"), Qt::LeftButton);
    }
    // Cleanup comes before the comparison: a failed QCOMPARE returns at once, which would leave
    // the handlers pointing at a destroyed catcher and the variable set for later tests.
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    qunsetenv("VELMARINTH_WEBSITE_URL");
    QCOMPARE(catcher.urls, (QList<QUrl> {QUrl(expectedBase + QStringLiteral("/help/analytics-privacy")),
                                         QUrl(expectedBase + QStringLiteral("/help"))}));
}

// The .moc include below holds the meta-object code of the Q_OBJECT classes declared in this .cpp,
// so it must come after them.
VELMARINTH_TEST_MAIN(SettingsDialogTest)
#include "tst_settings_dialog.moc"
