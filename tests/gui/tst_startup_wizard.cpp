// The start-up tour, offscreen: the five screens and their usage events on
// an injected clock, skipping, a double sign-in click, the version-bump
// headline and what later showings do with it, the permission rows through
// the platform's permission seam, Escape, the art, and the dialog's size
// over its window.

#include "gui/MainWindow.h"
#include "gui/StartupWizard.h"
#include "platform/permission/DevicePermission.h"
#include "tests/support/TestMain.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMovie>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>

using namespace velmarinth;
using platform::DeviceAccess;
using platform::PermissionStatus;

namespace {

// One usage event. The tests mostly compare the whole property map, so an additional key fails
// them just as a missing one does.
struct Event {
    QString name;
    QVariantMap props;
};

// Every signal of the wizard in the order it came.
struct Recorder {
    QList<Event> events;
    // Usage events stand here under their plain names and the other signals in angle brackets, so
    // one list shows how the two kinds interleave. Permission choices are kept apart in their own
    // list and do not appear here.
    QStringList order;
    QList<StartupWizard::DismissReason> dismissals;
    QList<QPair<QString, bool>> choices;

    // The lambdas hold this recorder's address, so it must stay in place, neither copied nor
    // moved, while the wizard emits. It has to be made before showForTrigger(), which already
    // sends the first events.
    explicit Recorder(StartupWizard &wizard)
    {
        QObject::connect(&wizard, &StartupWizard::telemetryEvent, &wizard,
                         [this](const QString &name, const QVariantMap &props) {
                             events.append({name, props});
                             order.append(name);
                         });
        QObject::connect(&wizard, &StartupWizard::wizardDismissed, &wizard,
                         [this](StartupWizard::DismissReason reason) {
                             dismissals.append(reason);
                             order.append(QStringLiteral("<dismissed>"));
                         });
        QObject::connect(&wizard, &StartupWizard::signInRequested, &wizard,
                         [this] { order.append(QStringLiteral("<signInRequested>")); });
        QObject::connect(&wizard, &StartupWizard::permissionChoiceMade, &wizard,
                         [this](const QString &key, bool granted) { choices.append({key, granted}); });
    }
    QStringList names() const
    {
        QStringList out;
        for (const Event &e : events)
            out << e.name;
        return out;
    }
    QList<Event> named(const QString &name) const
    {
        QList<Event> out;
        for (const Event &e : events)
            if (e.name == name)
                out << e;
        return out;
    }
};

// Relies on the stacked widget being the first one found below the wizard; the tests also treat
// that widget as the visible card.
QWidget *currentPage(StartupWizard &wizard)
{
    return wizard.findChild<QStackedWidget *>()->currentWidget();
}

// Null for a missing page as well as for a missing button, which lets a test assert that a screen
// does not have a certain button.
QPushButton *button(QWidget *page, const char *name)
{
    return page ? page->findChild<QPushButton *>(QLatin1String(name)) : nullptr;
}

// Goes by the page's index in the stack, not by screen id, and works for a page that is not
// current. The label's text is returned with its markup.
QString headline(StartupWizard &wizard, int page)
{
    QWidget *w = wizard.findChild<QStackedWidget *>()->widget(page);
    return w->findChild<QLabel *>(QStringLiteral("headlineLabel"))->text();
}

// What a permission row shows: its status word and its button's text (each
// empty when there is none). Rows scheduled for deletion are gone first.
struct RowLook {
    QString status;
    QString button;
    bool operator==(const RowLook &o) const { return status == o.status && button == o.button; }
};

RowLook rowLook(StartupWizard &wizard, const QString &key)
{
    // A row replaced through deleteLater() stays a child of the container until its deletion event
    // is handled. Without this flush the old and the new row would both be found, and the count
    // below would be 2.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QWidget *container = wizard.permissionRowsContainer();
    // The bracketed texts stand in for a look when there is no single row to read, so a comparison
    // fails with a readable message, such as "<2 rows>", and not on a null pointer.
    if (!container)
        return {QStringLiteral("<no container>"), QString()};
    const auto rows = container->findChildren<QWidget *>(QStringLiteral("permissionRow_") + key);
    if (rows.size() != 1)
        return {QStringLiteral("<%1 rows>").arg(rows.size()), QString()};
    RowLook look;
    if (auto *status = rows.first()->findChild<QLabel *>(QStringLiteral("permissionStatus")))
        look.status = status->text();
    if (auto *b = rows.first()->findChild<QPushButton *>(QStringLiteral("permissionButton")))
        look.button = b->text();
    return look;
}

// QCOMPARE finds this overload by the argument's type and prints both looks with it when they
// differ. The string is allocated by QTest::toString() and released by the test library.
char *toString(const RowLook &look)
{
    return QTest::toString(QStringLiteral("[%1 | %2]").arg(look.status, look.button));
}

} // namespace

// Needed for the data table below: a column type must be known to QVariant, through which QFETCH
// reads it.
Q_DECLARE_METATYPE(PermissionStatus)

class StartupWizardTest : public QObject {
    Q_OBJECT
private slots:
    // The test library calls init() and cleanup() around each test function, and around each data
    // row of one. The permission seam is state shared by the whole process, so an override left
    // behind would reach the next test.
    void init() { platform::resetDevicePermissionsForTesting(); }
    void cleanup() { platform::resetDevicePermissionsForTesting(); }

    void firstLaunchRunsFiveScreensWithTheirEvents();
    void skipFromTheFirstScreen();
    void signInClickedTwice();
    void versionBumpHeadlineOnlyForABump();
    void triggerNames_data();
    void triggerNames();
    void permissionRows_data();
    void permissionRows();
    void networkRowIsDeferred();
    void escapeHidesWithoutDismissal();
    void artAndGeometry();
    void keepsItsLookUnderTheProgramsSheet();
};

void StartupWizardTest::firstLaunchRunsFiveScreensWithTheirEvents()
{
    QWidget window;
    window.setGeometry(100, 80, 1200, 800);
    window.show();
    StartupWizard wizard(&window);
    qint64 now = 10000;
    // The wizard reads this variable through the reference, so time stands still until the test
    // moves it. That makes exact elapsed times possible without waiting.
    wizard.setClock([&now] { return now; });
    Recorder rec(wizard);

    wizard.showForTrigger(StartupWizard::FirstLaunch, QString());
    QVERIFY(wizard.isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));
    QVERIFY(wizard.isModal());
    QCOMPARE(wizard.geometry(), window.geometry());
    // The order of showing is not the numeric one: the permission screen has id 5 and comes before
    // the last screen, id 4. Code that takes an id for a position goes wrong at these two.
    QCOMPARE(wizard.screenIds(), (QList<int> {1, 2, 3, 5, 4}));

    const QStringList expectedButtons {QStringLiteral("Show me how"), QStringLiteral("Next"), QStringLiteral("Next"),
                                       QStringLiteral("Next"), QStringLiteral("Start recording")};
    // Milliseconds spent on each screen, in the order of showing. All differ, so a time credited
    // to the wrong screen is noticed.
    const QList<qint64> dwell {1500, 2200, 900, 4100, 700};
    for (int i = 0; i < expectedButtons.size(); ++i) {
        QPushButton *primary = button(currentPage(wizard), "primaryCTA");
        QVERIFY(primary);
        QCOMPARE(primary->text(), expectedButtons.at(i));
        // The sign-in button lives on the export screen alone.
        QCOMPARE(button(currentPage(wizard), "signInButton") != nullptr, i == 4);
        // The clock moves before the click, because the click is what ends the stay. In the first
        // round it goes from 10000 to 11500, and the next screen's event then carries 1500.
        now += dwell.at(i);
        QTest::mouseClick(primary, Qt::LeftButton);
    }
    QVERIFY(!wizard.isVisible());
    QCOMPARE(wizard.result(), int(QDialog::Accepted));
    QCOMPARE(rec.dismissals, (QList<StartupWizard::DismissReason> {StartupWizard::Completed}));

    // A screen's leaving is reported before the next one's viewing. The last click sends no
    // "advanced" event: it completes the tour, and the dismissal comes after that event.
    QCOMPARE(rec.order,
             (QStringList {"wizard_shown", "wizard_screen_viewed", "wizard_screen_advanced", "wizard_screen_viewed",
                           "wizard_screen_advanced", "wizard_screen_viewed", "wizard_screen_advanced",
                           "wizard_screen_viewed", "wizard_screen_advanced", "wizard_screen_viewed",
                           "wizard_completed", "<dismissed>"}));
    QCOMPARE(rec.events.at(0).props,
             (QVariantMap {{"trigger", QStringLiteral("first_launch")}, {"from_version", QString()}}));
    QCOMPARE(rec.events.at(1).props, (QVariantMap {{"screen", 1}, {"elapsed_ms", qint64(0)}}));
    const QList<int> order {1, 2, 3, 5, 4};
    const QList<Event> advanced = rec.named(QStringLiteral("wizard_screen_advanced"));
    const QList<Event> viewed = rec.named(QStringLiteral("wizard_screen_viewed"));
    QCOMPARE(advanced.size(), 4);
    // The viewed list is one ahead of the advanced list, as its first entry is the opening with 0
    // ms. For i = 3 the move is from 5 to 4, and viewed entry 4 carries the 4100 ms spent on
    // screen 5.
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(advanced.at(i).props, (QVariantMap {{"from", order.at(i)}, {"to", order.at(i + 1)},
                                                     {"via", QStringLiteral("primary_cta")}}));
        // The time spent on the screen that was left.
        QCOMPARE(viewed.at(i + 1).props, (QVariantMap {{"screen", order.at(i + 1)}, {"elapsed_ms", dwell.at(i)}}));
    }
    const QVariantMap completed = rec.named(QStringLiteral("wizard_completed")).first().props;
    QCOMPARE(completed.value("screens_viewed"), QVariant(5));
    // The total runs from the showing to the final click, 9400 ms, and so includes the last
    // screen's 700 ms, which no viewed event reports.
    QCOMPARE(completed.value("total_elapsed_ms").toLongLong(), qint64(1500 + 2200 + 900 + 4100 + 700));
    QCOMPARE(wizard.dismissReason(), StartupWizard::Completed);
}

void StartupWizardTest::skipFromTheFirstScreen()
{
    StartupWizard wizard;
    qint64 now = 0;
    wizard.setClock([&now] { return now; });
    Recorder rec(wizard);
    wizard.showForTrigger(StartupWizard::FirstLaunch, QString());
    now = 3000;
    QTest::mouseClick(button(currentPage(wizard), "skipButton"), Qt::LeftButton);
    QVERIFY(!wizard.isVisible());
    // The first two entries, the shown event and the viewing of screen 1, are cut off. Skipping
    // also sends "wizard_completed"; what tells it from a finished tour is the dismiss reason and
    // the number of screens viewed.
    QCOMPARE(rec.order.mid(2), (QStringList {"wizard_completed", "<dismissed>"}));
    QCOMPARE(rec.events.last().props, (QVariantMap {{"total_elapsed_ms", qint64(3000)}, {"screens_viewed", 1}}));
    QCOMPARE(rec.dismissals, (QList<StartupWizard::DismissReason> {StartupWizard::Skipped}));

    // The instance is shown again from the start, with fresh counters.
    wizard.showForTrigger(StartupWizard::Manual, QString());
    QCOMPARE(wizard.currentScreenId(), 1);
    QCOMPARE(wizard.screensViewed(), 1);
    QCOMPARE(wizard.dismissReason(), StartupWizard::NotDismissed);
    QCOMPARE(wizard.screenIds(), (QList<int> {1, 2, 3, 5, 4}));
}

void StartupWizardTest::signInClickedTwice()
{
    StartupWizard wizard;
    Recorder rec(wizard);
    QSignalSpy signIn(&wizard, &StartupWizard::signInRequested);
    wizard.showForTrigger(StartupWizard::FirstLaunch, QString());
    // Four steps lead through 2, 3 and 5 to screen 4, the one with the sign-in button.
    for (int i = 0; i < 4; ++i)
        wizard.onPrimaryClicked();
    QCOMPARE(wizard.currentScreenId(), 4);
    QPushButton *signInButton = button(currentPage(wizard), "signInButton");
    QVERIFY(signInButton);
    QCOMPARE(signInButton->text(), QStringLiteral("Sign in"));
    QTest::mouseClick(signInButton, Qt::LeftButton);
    // The second click goes straight to the slot, as the first one has already ended the tour. It
    // must add neither a request nor a second completion.
    wizard.onSignInClicked();
    QCOMPARE(signIn.count(), 1);
    QCOMPARE(rec.named(QStringLiteral("wizard_signin_clicked")).size(), 1);
    QCOMPARE(rec.named(QStringLiteral("wizard_signin_clicked")).first().props, (QVariantMap {{"screen", 4}}));
    QCOMPARE(rec.named(QStringLiteral("wizard_completed")).size(), 1);
    // The request goes out before the completion and the dismissal, so a listener hears of the
    // sign-in while the tour has not yet been reported as ended.
    QCOMPARE(rec.order.mid(rec.order.indexOf(QStringLiteral("wizard_signin_clicked"))),
             (QStringList {"wizard_signin_clicked", "<signInRequested>", "wizard_completed", "<dismissed>"}));
    QCOMPARE(rec.dismissals, (QList<StartupWizard::DismissReason> {StartupWizard::SignIn}));

    // A later showing may sign in again, once.
    wizard.showForTrigger(StartupWizard::Manual, QString());
    wizard.onSignInClicked();
    wizard.onSignInClicked();
    // The spy lives through both showings: one request from the first and one from the second,
    // where again the repeated call is ignored. The guard is therefore per showing, not per
    // instance.
    QCOMPARE(signIn.count(), 2);
}

void StartupWizardTest::versionBumpHeadlineOnlyForABump()
{
    // The headline expected below contains a version number, so the version it depends on is
    // checked first.
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("1.0.35"));
    StartupWizard wizard;
    Recorder rec(wizard);
    // Read before any showing: the pages already exist once the wizard is constructed. It serves
    // as the reference for the replay further down.
    const QString own = headline(wizard, 0);
    QVERIFY(own.contains(QStringLiteral("Record your screen, a window, a region —")));

    wizard.showForTrigger(StartupWizard::VersionBump, QStringLiteral("0"));
    QCOMPARE(headline(wizard, 0), StartupWizard::twoToneHeadline(QStringLiteral("What's new in"),
                                                                 QStringLiteral("Velmarinth 1.")));
    QVERIFY(headline(wizard, 0).contains(QLatin1String("font-style:italic; font-family:'New York','Times New Roman',serif;\">Velmarinth 1.</span>")));
    // The earlier version travels in the event alone; the headline does not mention it.
    QCOMPARE(rec.events.first().props,
             (QVariantMap {{"trigger", QStringLiteral("version_bump")}, {"from_version", QStringLiteral("0")}}));
    wizard.onSkipClicked();

    // A replay on the same instance is no update: screen 1's own headline.
    wizard.showForTrigger(StartupWizard::Manual, QString());
    // The version bump has overwritten the label on the first page, and the instance is reused, so
    // a later showing must put the text back.
    QCOMPARE(headline(wizard, 0), own);

    // Text in the headline is escaped, the space belongs to the first span.
    QCOMPARE(StartupWizard::twoToneHeadline(QStringLiteral("a<b"), QStringLiteral("c&d")),
             QStringLiteral("<span style=\"color:#FFFFFF;\">a&lt;b </span><span style=\"color:#9B8AFB; "
                            "font-style:italic; font-family:'New York','Times New Roman',serif;\">c&amp;d</span>"));
}

void StartupWizardTest::triggerNames_data()
{
    // The trigger is a plain int so that values outside the known ones can be passed: 7 and -1
    // must give "unknown" and still show the tour.
    QTest::addColumn<int>("trigger");
    QTest::addColumn<QString>("name");
    QTest::newRow("first launch") << 0 << "first_launch";
    QTest::newRow("version bump") << 1 << "version_bump";
    QTest::newRow("manual") << 2 << "manual";
    QTest::newRow("other") << 7 << "unknown";
    QTest::newRow("negative") << -1 << "unknown";
}

void StartupWizardTest::triggerNames()
{
    QFETCH(int, trigger);
    QFETCH(QString, name);
    StartupWizard wizard;
    Recorder rec(wizard);
    wizard.showForTrigger(trigger, QString());
    QCOMPARE(rec.events.first().props.value("trigger").toString(), name);
    // The number is kept as given, even where its name came out as "unknown".
    QCOMPARE(wizard.trigger(), trigger);
}

void StartupWizardTest::permissionRows_data()
{
    QTest::addColumn<PermissionStatus>("before");   // what the system says at the showing
    QTest::addColumn<PermissionStatus>("atClick");  // what it says when Grant is clicked
    QTest::addColumn<PermissionStatus>("answer");   // what a request answers
    QTest::addColumn<QString>("shownStatus");
    QTest::addColumn<QString>("shownButton");
    QTest::addColumn<bool>("asked");                // the row can be clicked at all
    QTest::addColumn<bool>("answeredAtOnce");
    QTest::addColumn<QString>("finalStatus");
    QTest::addColumn<QString>("finalButton");
    QTest::addColumn<QString>("outcome");

    const PermissionStatus U = PermissionStatus::Undetermined, G = PermissionStatus::Granted,
                           D = PermissionStatus::Denied;
    // A device already decided shows its final state at once and offers no Grant button, so these
    // first two rows never reach the click; their last columns are not used beyond the look.
    QTest::newRow("already granted") << G << G << G << "Granted" << "" << false << true << "Granted" << "" << "";
    QTest::newRow("already denied")
        << D << D << D << "Skipped" << "Reopen System Settings" << false << true << "Skipped"
        << "Reopen System Settings" << "";
    // Undetermined at the showing and at the click: only here is a request made, and its answer
    // decides. That is why answeredAtOnce is false for this row and the next.
    QTest::newRow("undetermined, then granted")
        << U << U << G << "" << "Grant" << true << false << "Granted" << "" << "granted";
    QTest::newRow("undetermined, then denied")
        << U << U << D << "" << "Grant" << true << false << "Skipped" << "Reopen System Settings" << "denied";
    // The status changes between showing and click, for example in the system's settings. The
    // request's answer is set to the opposite, Denied, so a "Granted" result proves that the
    // status was read anew and no request was used.
    QTest::newRow("decided as granted before the click")
        << U << G << D << "" << "Grant" << true << true << "Granted" << "" << "granted";
    // The mirror image: Denied at the click with Granted as the unused answer.
    QTest::newRow("decided as denied before the click")
        << U << D << G << "" << "Grant" << true << true << "Skipped" << "Reopen System Settings" << "denied";
}

void StartupWizardTest::permissionRows()
{
    QFETCH(PermissionStatus, before);
    QFETCH(PermissionStatus, atClick);
    QFETCH(PermissionStatus, answer);
    QFETCH(QString, shownStatus);
    QFETCH(QString, shownButton);
    QFETCH(bool, asked);
    QFETCH(bool, answeredAtOnce);
    QFETCH(QString, finalStatus);
    QFETCH(QString, finalButton);
    QFETCH(QString, outcome);

    for (const auto &[access, key] : {std::pair {DeviceAccess::Microphone, QStringLiteral("microphone")},
                                      std::pair {DeviceAccess::Camera, QStringLiteral("camera")}}) {
        // init() runs once per data row, but this loop covers two devices. Without the reset the
        // microphone's override would still hold in the camera's round, where the other device is
        // expected to be Granted.
        platform::resetDevicePermissionsForTesting();
        // Set before the showing, since the rows take their look from the status at that time.
        platform::setDevicePermissionForTesting(access, before, answer);
        StartupWizard wizard;
        Recorder rec(wizard);
        wizard.showForTrigger(StartupWizard::FirstLaunch, QString());
        // Only the row asked about changes; the other device says Granted.
        const QString other = key == QLatin1String("camera") ? QStringLiteral("microphone") : QStringLiteral("camera");
        QCOMPARE(rowLook(wizard, other), (RowLook {QStringLiteral("Granted"), QString()}));
        QCOMPARE(rowLook(wizard, key), (RowLook {shownStatus, shownButton}));
        QCOMPARE(rowLook(wizard, QStringLiteral("network")), (RowLook {QString(), QStringLiteral("Grant")}));
        if (!asked)
            continue;

        // From here on the system's answer can differ from what the row displays; the row keeps
        // its Grant button until it is clicked.
        platform::setDevicePermissionForTesting(access, atClick, answer);
        // The Grant button itself, on the permission screen.
        while (wizard.currentScreenId() != 5)
            wizard.onPrimaryClicked();
        // Looked up now and by the device's key, because each row names its button
        // "permissionButton".
        QWidget *row = wizard.permissionRowsContainer()->findChild<QWidget *>(QStringLiteral("permissionRow_") + key);
        QTest::mouseClick(row->findChild<QPushButton *>(QStringLiteral("permissionButton")), Qt::LeftButton);
        if (answeredAtOnce) {
            QCOMPARE(rec.choices.size(), 1);
        } else {
            // A request is answered later, on the event loop, never inside the click.
            QCOMPARE(rec.choices.size(), 0);
            // Waits up to ten seconds while running the event loop, and goes on as soon as the
            // answer is in.
            QTRY_COMPARE_WITH_TIMEOUT(rec.choices.size(), 1, 10000);
        }
        QCOMPARE(rec.choices.first(), qMakePair(key, outcome == QLatin1String("granted")));
        // The answer redraws the row, and the old one may still await deletion; rowLook() flushes
        // it first.
        QCOMPARE(rowLook(wizard, key), (RowLook {finalStatus, finalButton}));
        const QList<Event> prompted = rec.named(QStringLiteral("permission_prompted"));
        // Exactly one prompt event per click, with or without a real request. Its outcome agrees
        // with the choice: "granted" with true, "denied" with false.
        QCOMPARE(prompted.size(), 1);
        QCOMPARE(prompted.first().props, (QVariantMap {{"permission", key}, {"outcome", outcome}}));
    }
}

void StartupWizardTest::networkRowIsDeferred()
{
    // On Linux both devices answer Granted: two "Granted" rows, and the
    // network row, which is never granted here, keeps the screen in.
    StartupWizard wizard;
    Recorder rec(wizard);
    wizard.showForTrigger(StartupWizard::FirstLaunch, QString());
    QCOMPARE(rowLook(wizard, QStringLiteral("microphone")), (RowLook {QStringLiteral("Granted"), QString()}));
    QCOMPARE(rowLook(wizard, QStringLiteral("camera")), (RowLook {QStringLiteral("Granted"), QString()}));
    // The slot is called directly while screen 1 is showing, so it does not depend on the
    // permission screen being current. The network's answer arrives within the call.
    wizard.onGrantPermissionClicked(QStringLiteral("network"));
    QCOMPARE(rec.choices, (QList<QPair<QString, bool>> {{QStringLiteral("network"), false}}));
    QCOMPARE(rowLook(wizard, QStringLiteral("network")),
             (RowLook {QStringLiteral("Skipped"), QStringLiteral("Reopen System Settings")}));
    QCOMPARE(rec.events.last().name, QStringLiteral("permission_prompted"));
    // The choice says false, just as a refusal would, but the event says "deferred". Whoever reads
    // the events can tell the two apart; a listener to the choice signal cannot.
    QCOMPARE(rec.events.last().props,
             (QVariantMap {{"permission", QStringLiteral("network")}, {"outcome", QStringLiteral("deferred")}}));
    QCOMPARE(wizard.permissionRows().at(2).status, 0);
    // "Reopen System Settings" changes nothing.
    wizard.onReopenSettingsClicked(QStringLiteral("network"));
    // Three in all: the shown event, the viewing of screen 1 and the prompt.
    QCOMPARE(rec.events.size(), 3);

    // The next showing asks again: the screen is rebuilt, once.
    wizard.onSkipClicked();
    wizard.showForTrigger(StartupWizard::Manual, QString());
    QCOMPARE(wizard.screenIds(), (QList<int> {1, 2, 3, 5, 4}));
    // Still five pages: the rebuilt permission screen takes the place of the old one. Adding it
    // without removing the old one would make six and shift the last page.
    QCOMPARE(wizard.findChild<QStackedWidget *>()->count(), 5);
}

void StartupWizardTest::escapeHidesWithoutDismissal()
{
    QWidget window;
    window.resize(1000, 760);
    window.show();
    StartupWizard wizard(&window);
    Recorder rec(wizard);
    wizard.showForTrigger(StartupWizard::FirstLaunch, QString());
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));
    // Moves on to the second screen first, so Escape interrupts a tour already under way.
    wizard.onPrimaryClicked();
    QTest::keyClick(&wizard, Qt::Key_Escape);
    QVERIFY(!wizard.isVisible());
    // Escape takes the dialog's ordinary reject path. It ends up hidden and Rejected, but neither
    // the completion event nor the dismissal signal is sent, so an owner waiting for
    // wizardDismissed hears nothing of it.
    QCOMPARE(wizard.result(), int(QDialog::Rejected));
    QVERIFY(rec.dismissals.isEmpty());
    QVERIFY(!rec.names().contains(QStringLiteral("wizard_completed")));
    QCOMPARE(wizard.dismissReason(), StartupWizard::NotDismissed);
}

void StartupWizardTest::artAndGeometry()
{
    StartupWizard lone;
    // Without a parent window there is nothing to cover, and the wizard keeps its own size. With
    // one it takes over that window's geometry, as checked below.
    QCOMPARE(lone.size(), QSize(900, 700));
    QVERIFY(lone.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(lone.testAttribute(Qt::WA_TranslucentBackground));

    // Every feature screen shows its own drawing at the art size.
    QStackedWidget *stack = lone.findChild<QStackedWidget *>();
    for (int page = 0; page < 4; ++page) {
        auto *art = stack->widget(page)->findChild<QLabel *>(QStringLiteral("artLabel"));
        QVERIFY(art);
        const QPixmap picture = art->pixmap();
        QVERIFY2(!picture.isNull(), qPrintable(QStringLiteral("page %1").arg(page)));
        // Together with the next check: the picture fits a 440 by 224 box and touches it on at
        // least one side, as a drawing scaled with its proportions kept does. A 400 by 200 picture
        // would pass the first check and fail the second.
        QVERIFY(picture.width() <= 440 && picture.height() <= 224);
        QVERIFY(picture.width() == 440 || picture.height() == 224);
        // Not blank: the drawing has more than one colour.
        const QImage image = picture.toImage();
        QSet<QRgb> colours;
        // Every seventh pixel each way is enough and keeps this quick: a full 440 by 224 picture
        // gives 63 times 32, that is 2016 samples. Asking for more than 8 colours also rules out a
        // flat area with a few blended edge shades.
        for (int y = 0; y < image.height(); y += 7)
            for (int x = 0; x < image.width(); x += 7)
                colours.insert(image.pixel(x, y));
        QVERIFY(colours.size() > 8);
    }
    // Animated art is read through QMovie: WebP must be among its formats.
    QVERIFY(QMovie::supportedFormats().contains("webp"));
    QVERIFY(QMovie::supportedFormats().contains("gif"));

    // Over its window, the card is centred.
    QWidget window;
    window.setGeometry(50, 40, 1280, 860);
    window.show();
    StartupWizard wizard(&window);
    wizard.showForTrigger(StartupWizard::FirstLaunch, QString());
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));
    QCOMPARE(wizard.geometry(), window.geometry());
    QWidget *card = wizard.findChild<QStackedWidget *>();
    // The layout may settle only after the window is exposed, so the comparison is repeated until
    // it holds. The card's geometry is in its parent's coordinates, here compared with the
    // wizard's own rectangle.
    QTRY_COMPARE(card->geometry().center(), wizard.rect().center());
    QCOMPARE(currentPage(wizard)->size(), QSize(640, 600));
}

void StartupWizardTest::keepsItsLookUnderTheProgramsSheet()
{
    // The program's application-wide sheet styles every widget; the tour's
    // fonts and its see-through areas hold under it.
    const QString before = qApp->styleSheet();
    qApp->setStyleSheet(MainWindow::appStyleSheet());
    {
        StartupWizard wizard;
        wizard.showForTrigger(StartupWizard::FirstLaunch, QString());
        QVERIFY(QTest::qWaitForWindowExposed(&wizard));
        QWidget *page = currentPage(wizard);
        const auto fontOf = [page](const char *name) { return page->findChild<QLabel *>(QLatin1String(name))->font(); };
        // A sheet overrides a font set with setFont(), so these sizes hold only if the tour states
        // its fonts in a way the application's sheet cannot replace.
        QCOMPARE(fontOf("headlineLabel").pointSize(), 22);
        QCOMPARE(fontOf("headlineLabel").weight(), QFont::Bold);
        QCOMPARE(fontOf("bodyLabel").pointSize(), 13);
        QCOMPARE(fontOf("footerLabel").pointSize(), 10);

        QImage shot(wizard.size(), QImage::Format_ARGB32_Premultiplied);
        // render() draws over what is there. Starting from full transparency, here and before the
        // second shot, keeps leftover pixels from passing for painted ones.
        shot.fill(Qt::transparent);
        wizard.render(&shot);
        const QRect card = wizard.findChild<QStackedWidget *>()->geometry();
        // A corner outside the card's rounding shows the dim, as outside the card.
        QCOMPARE(QColor::fromRgba(shot.pixel(card.topLeft() + QPoint(1, 1))),
                 QColor::fromRgba(shot.pixel(card.topLeft() - QPoint(10, 10))));
        // The permission rows' area is the card's, not a dark block.
        while (wizard.currentScreenId() != 5)
            wizard.onPrimaryClicked();
        // Rows replaced earlier would otherwise still be children of the page and could be painted
        // into the shot.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        shot.fill(Qt::transparent);
        wizard.render(&shot);
        QWidget *rows = wizard.permissionRowsContainer();
        // Three pixels above the container's lower edge, halfway across, a spot expected to be
        // free of row content. mapTo() is needed because the shot is in the wizard's coordinates.
        const QPoint belowRows = rows->mapTo(&wizard, QPoint(rows->width() / 2, rows->height() - 3));
        // A plain spot on the 640 by 600 page, near its left edge and 40 above the bottom, gives
        // the card's own colour to compare with.
        const QPoint cardBody = currentPage(wizard)->mapTo(&wizard, QPoint(20, 560));
        QCOMPARE(QColor::fromRgba(shot.pixel(belowRows)), QColor::fromRgba(shot.pixel(cardBody)));
    }
    qApp->setStyleSheet(before);
}

VELMARINTH_TEST_MAIN(StartupWizardTest)
#include "tst_startup_wizard.moc"
