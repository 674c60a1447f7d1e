// The sign-in page: the three forms and what each submission emits, field
// checks with several messages at once, the strength bar, the provider
// buttons' spinners, the owner's busy / error / reset-sent reports, the
// restoring view's slow-network hint, and the light and dark looks.

#include "gui/WelcomeScreen.h"
#include "tests/support/PaintChecks.h"
#include "tests/support/TestMain.h"

#include <QLabel>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <algorithm>
#include <cmath>

using namespace velmarinth;

namespace {

// Shown (offscreen) so that visibility and the restoring timer behave as on
// a desktop.
struct ShownScreen {
    WelcomeScreen screen;
    ShownScreen()
    {
        // Sized before it is shown, so the clicks and grabs that follow meet a window already laid
        // out at 900 x 1100.
        screen.resize(900, 1100);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
    }
};

// Shown on the page (its own flag and every parent's).
bool shown(const QWidget *widget)
{
    // Asks whether the widget would show if its window did. A hidden parent in between makes the
    // answer false, while the window's own state does not count, so this tells about the page and
    // not about the desktop.
    return widget->isVisibleTo(widget->window());
}

// The result has four entries in a fixed order (name, email, password, confirm) with "" for a
// hidden label, so it compares directly with the "expected" column of validation_data. A new field
// needs a new place in both.
QStringList messages(const WelcomeScreen &s)
{
    QStringList out;
    for (QLabel *label : {s.nameError(), s.emailError(), s.passwordError(), s.confirmError()})
        out << (shown(label) ? label->text() : QString());
    return out;
}

// Sets the four fields whatever the mode, hidden ones included. That lets a row put text in a
// field the current form does not show and check that it is ignored.
void fill(WelcomeScreen &s, const QString &name, const QString &email, const QString &password, const QString &confirm)
{
    s.nameEdit()->setText(name);
    s.emailEdit()->setText(email);
    s.passwordEdit()->setText(password);
    s.confirmEdit()->setText(confirm);
}

// The application palette with a dark or light window colour, for one scope.
struct PaletteScope {
    // Initialised before the constructor body runs, so it holds the palette from before the
    // change.
    QPalette saved = QApplication::palette();
    // Only the Window role changes, and the tests confirm with isDarkPalette that this is enough
    // to switch the look. A screen tested under a scope is declared after it, so it is built with
    // the new palette and destroyed before the old one returns.
    explicit PaletteScope(bool dark)
    {
        QPalette p = saved;
        p.setColor(QPalette::Window, QColor(dark ? "#1E1E1E" : "#F0F0F0"));
        QApplication::setPalette(p);
    }
    ~PaletteScope() { QApplication::setPalette(saved); }
};

// The point is in the widget's own coordinates and is used unchanged as an image coordinate, which
// fits a device pixel ratio of 1. On a scaled display the grab would be larger than the widget.
QColor pixel(QWidget *widget, QPoint at)
{
    return widget->grab().toImage().pixelColor(at);
}

// WCAG relative luminance and contrast ratio.
double luminance(const QColor &c)
{
    // Undoes the sRGB curve for one channel in the range 0 to 1: a straight line near black, a
    // power above it. The weights below add up to 1, so white has luminance 1 and black 0.
    auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.red() / 255.0) + 0.7152 * linear(c.green() / 255.0) + 0.0722 * linear(c.blue() / 255.0);
}

// The lighter colour goes on top whichever argument it is, so the order of a and b does not
// matter. Equal colours give 1; black and white give (1 + 0.05) / (0 + 0.05) = 21.
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How far the text of `label` stands out from what is behind it, as painted
// in `shot` (a grab of `top`): the label's corner is background (its text
// is centred), its strongest pixel is the text's full colour.
double inkContrast(const QImage &shot, QWidget *top, QLabel *label)
{
    // The shot shows `top`, so the label's rectangle is first moved into the coordinates of `top`;
    // label coordinates would read another part of the image.
    const QRect area(label->mapTo(top, QPoint(0, 0)), label->size());
    const QColor background = shot.pixelColor(area.topLeft() + QPoint(1, 1));
    // 1.0 is the ratio of a colour with itself, so a label whose text cannot be seen returns 1 and
    // fails a readability limit.
    double best = 1.0;
    // The bounds are inclusive because QRect::bottom() and right() name the last row and column
    // inside the rectangle. The maximum is taken rather than a mean, since smoothed letter edges
    // are mixed with the background and would pull the value down.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            best = std::max(best, contrast(shot.pixelColor(x, y), background));
    return best;
}

} // namespace

// QTest runs the private slots as tests; a slot ending in _data fills the table for its namesake,
// which then runs once for each row. The class has no fields: the tests build their own screen or
// bar, so none depends on what another left behind.
class WelcomeScreenTest : public QObject {
    Q_OBJECT
private slots:
    void opensOnCreateAccountAndSwitchesModes();
    void validation_data();
    void validation();
    void strengthLevels_data();
    void strengthLevels();
    void strengthBarPaintsItsLevel();
    void returnSubmitsUnlessBusy();
    void oauthButtonsSpinUntilReset();
    void errorAfterBusyStaysVisibleAsPlainText();
    void resetFlow();
    void slowHintWaitsForItsTimer();
    void lightAndDarkLooks();
    void restoringViewReadable_data();
    void restoringViewReadable();
};

void WelcomeScreenTest::opensOnCreateAccountAndSwitchesModes()
{
    ShownScreen s;
    WelcomeScreen &w = s.screen;
    // QCOMPARE wants both sides of the same type and mode() is compared as an int, hence the cast
    // of the enum value here and below.
    QCOMPARE(w.mode(), int(WelcomeScreen::CreateAccount));
    QCOMPARE(w.titleLabel()->text(), QStringLiteral("Create your account"));
    QCOMPARE(w.primaryButton()->text(), QStringLiteral("Create Account"));
    QCOMPARE(w.passwordEdit()->placeholderText(), QStringLiteral("Create a password"));
    QVERIFY(shown(w.nameEdit()) && shown(w.confirmEdit()) && shown(w.strengthBar()) && shown(w.haveAccountButton()));
    QVERIFY(!shown(w.forgotButton()) && !shown(w.backButton()) && !shown(w.resetSentNote()));
    // Only asks that there is a subtitle; its wording can change without breaking the test.
    QVERIFY(!w.subtitleLabel()->text().isEmpty());

    QTest::mouseClick(w.haveAccountButton(), Qt::LeftButton);
    QCOMPARE(w.mode(), int(WelcomeScreen::SignIn));
    QCOMPARE(w.titleLabel()->text(), QStringLiteral("Welcome back"));
    QCOMPARE(w.passwordEdit()->placeholderText(), QStringLiteral("Password"));
    QCOMPARE(w.primaryButton()->text(), QStringLiteral("Sign In"));
    QVERIFY(!shown(w.nameEdit()) && !shown(w.confirmEdit()) && !shown(w.strengthBar()));
    QVERIFY(shown(w.forgotButton()) && shown(w.createButton()) && shown(w.oauthButton("google")));

    QTest::mouseClick(w.forgotButton(), Qt::LeftButton);
    QCOMPARE(w.mode(), int(WelcomeScreen::ResetPassword));
    QCOMPARE(w.primaryButton()->text(), QStringLiteral("Send Reset Link"));
    QVERIFY(shown(w.emailEdit()) && shown(w.backButton()));
    QVERIFY(!shown(w.passwordEdit()) && !shown(w.oauthButton("apple")) && !shown(w.forgotButton()));

    QTest::mouseClick(w.backButton(), Qt::LeftButton);
    QCOMPARE(w.mode(), int(WelcomeScreen::SignIn));
    QTest::mouseClick(w.createButton(), Qt::LeftButton);
    QCOMPARE(w.mode(), int(WelcomeScreen::CreateAccount));

    // The constructor argument alone picks the first form: this screen is neither shown nor
    // clicked.
    WelcomeScreen signInFirst(true);
    QCOMPARE(signInFirst.mode(), int(WelcomeScreen::SignIn));
}

void WelcomeScreenTest::validation_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("inputs"); // name, email, password, confirm
    QTest::addColumn<QStringList>("expected"); // name, email, password, confirm messages ("" = hidden)
    QTest::addColumn<QStringList>("emitted"); // signal name then arguments; empty = nothing

    const QString badEmail = QStringLiteral("Enter a valid email address");
    const QString pw8 = QStringLiteral("Password must be at least 8 characters");
    const QStringList none {QString(), QString(), QString(), QString()};
    // Kept as int because QTest checks the type of each streamed value against its column, and
    // "mode" is declared as int; the bare enum values would not match.
    const int in = WelcomeScreen::SignIn, create = WelcomeScreen::CreateAccount, reset = WelcomeScreen::ResetPassword;

    // The shortest address the rows accept: something before the at sign, a dot after it, and
    // something after the dot. The blanks around it are gone in the signal. One character is
    // enough for a password here, as the eight-character rule belongs to the create form.
    QTest::newRow("sign in, trimmed address, one-character password")
        << in << QStringList {"", " a@b.c ", "x", ""} << none << QStringList {"login", "a@b.c", "x"};
    QTest::newRow("sign in, password untrimmed")
        << in << QStringList {"", "kay@example.com", " pw ", ""} << none << QStringList {"login", "kay@example.com", " pw "};
    QTest::newRow("sign in, no dot after the at sign")
        << in << QStringList {"", "kay@example", "x", ""} << QStringList {"", badEmail, "", ""} << QStringList {};
    QTest::newRow("sign in, begins with the at sign")
        << in << QStringList {"", "@example.com", "x", ""} << QStringList {"", badEmail, "", ""} << QStringList {};
    QTest::newRow("sign in, only dot is the last character")
        << in << QStringList {"", "kay@example.", "x", ""} << QStringList {"", badEmail, "", ""} << QStringList {};
    // The address is three blanks, which count as empty after trimming. Both messages must appear
    // after one submission, so the checks may not stop at the first bad field.
    QTest::newRow("sign in, both empty")
        << in << QStringList {"", "   ", "", ""} << QStringList {"", badEmail, "Enter your password", ""} << QStringList {};
    QTest::newRow("create, every field empty: three messages, no confirm message")
        << create << QStringList {"", "", "", ""}
        << QStringList {"Enter your display name", badEmail, pw8, ""} << QStringList {};
    QTest::newRow("create, seven characters")
        << create << QStringList {"Ada", "ada@example.com", "1234567", "1234567"} << QStringList {"", "", pw8, ""}
        << QStringList {};
    // Eight characters is the lowest length accepted, against seven in the row before. Name and
    // address arrive trimmed, and the signal's order is address, password, name, which differs
    // from the order of the input columns.
    QTest::newRow("create, eight characters, trimmed name")
        << create << QStringList {"  Ada Lovelace ", " ada@example.com", "12345678", "12345678"} << none
        << QStringList {"register", "ada@example.com", "12345678", "Ada Lovelace"};
    QTest::newRow("create, confirmation differs")
        << create << QStringList {"Ada", "ada@example.com", "12345678", "12345679"}
        << QStringList {"", "", "", QStringLiteral("Passwords don\u2019t match")} << QStringList {};
    // The password is empty and the confirmation holds "zzz", yet neither gives a message or
    // reaches the signal: fields outside the current form are not checked.
    QTest::newRow("reset, only the address counts")
        << reset << QStringList {"", " kay@example.com ", "", "zzz"} << none
        << QStringList {"reset", "kay@example.com"};
    QTest::newRow("reset, bad address")
        << reset << QStringList {"", "nobody", "", ""} << QStringList {"", badEmail, "", ""} << QStringList {};
}

void WelcomeScreenTest::validation()
{
    QFETCH(int, mode);
    QFETCH(QStringList, inputs);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, emitted);
    ShownScreen s;
    WelcomeScreen &w = s.screen;
    // The form is reached through the buttons, as a user would. The reset form opens from the
    // sign-in form, which is why it takes two clicks.
    if (mode == WelcomeScreen::SignIn)
        QTest::mouseClick(w.haveAccountButton(), Qt::LeftButton);
    else if (mode == WelcomeScreen::ResetPassword) {
        QTest::mouseClick(w.haveAccountButton(), Qt::LeftButton);
        QTest::mouseClick(w.forgotButton(), Qt::LeftButton);
    }
    QCOMPARE(w.mode(), mode);
    // All three signals are watched in every row, so a submission that emits the wrong one is
    // caught as well as one that emits nothing.
    QSignalSpy login(&w, &WelcomeScreen::loginRequested);
    QSignalSpy reg(&w, &WelcomeScreen::registerRequested);
    QSignalSpy reset(&w, &WelcomeScreen::passwordResetRequested);
    // Filled after the form was chosen, so nothing a change of form does to the fields can affect
    // the row.
    fill(w, inputs[0], inputs[1], inputs[2], inputs[3]);
    QTest::mouseClick(w.primaryButton(), Qt::LeftButton);

    QCOMPARE(messages(w), expected);
    // The sum over the three spies must be 0 or 1. Together with the check of the chosen spy
    // below, this rules out a second signal of another kind.
    QCOMPARE(login.size() + reg.size() + reset.size(), emitted.isEmpty() ? 0 : 1);
    if (emitted.isEmpty())
        return;
    QSignalSpy &spy = emitted[0] == "login" ? login : emitted[0] == "register" ? reg : reset;
    QCOMPARE(spy.size(), 1);
    QStringList args;
    for (const QVariant &v : spy.first())
        args << v.toString();
    QCOMPARE(args, emitted.mid(1));
    // The screen never makes itself busy: the owner does.
    QVERIFY(!w.isBusy() && w.primaryButton()->isEnabled());
}

void WelcomeScreenTest::strengthLevels_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("level");
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("five letters") << "abcde" << 1;
    // All four kinds of character, but seven in total: below eight the level stays at 1 whatever
    // the mix. From eight on it starts at 2.
    QTest::newRow("seven mixed") << "Ab1!xyz" << 1;
    QTest::newRow("eight lower-case") << "abcdefgh" << 2;
    QTest::newRow("one upper-case") << "abcdEfgh" << 3;
    QTest::newRow("upper, lower, digit") << "abcdEfg1" << 3;
    QTest::newRow("upper, lower, digit, punctuation") << "abcdEf1!" << 4;
    // Without an upper-case letter, digits and punctuation do not lift the level above 2. Compare
    // "abcdEfgh", which reaches 3 with neither.
    QTest::newRow("lower, digits, punctuation") << "abcd12!?" << 2;
    // The only upper-case letter is the accented one, so level 4 needs a case test that knows more
    // than A to Z.
    QTest::newRow("non-Latin cases") << QStringLiteral("\u00e9l\u00c9ve7!x") << 4;
}

void WelcomeScreenTest::strengthLevels()
{
    QFETCH(QString, password);
    QFETCH(int, level);
    // The rule is checked first by itself and then through the screen, so a failure tells whether
    // the rule or its connection to the field is broken.
    QCOMPARE(StrengthBar::levelFor(password), level);
    // The bar follows the password field.
    WelcomeScreen w;
    // The screen is not shown here; the bar has to follow the text change itself, not a repaint.
    w.passwordEdit()->setText(password);
    QCOMPARE(w.strengthBar()->level(), level);
}

void WelcomeScreenTest::strengthBarPaintsItsLevel()
{
    // Segments of (109 - 9) / 4 = 25 px with 3 px gaps: centres at 12, 40, 68, 96.
    StrengthBar bar;
    bar.resize(109, 4);
    // The segments start at 0, 28, 56 and 84, so their middles are 12 px further on. Another bar
    // width, gap or segment count needs new numbers here and for the gap at 26.
    const int centres[] = {12, 40, 68, 96};
    struct Case {
        QString password;
        int lit;
        QColor colour;
    } cases[] = {{"", 0, QColor()},
                 {"abc", 1, QColor("#FF453A")},
                 {"abcdefgh", 2, QColor("#FFD60A")},
                 {"abcdEf1!", 4, QColor("#30D158")}};
    // The colour of unlit segments checked below belongs to the dark look, so the palette is set
    // before the first grab.
    PaletteScope dark(true);
    QVERIFY(isDarkPalette());
    const QColor off("#27272a");
    for (const Case &c : cases) {
        bar.setPassword(c.password);
        const QImage image = bar.grab().toImage();
        // Lit segments share the one colour of their level: for "abcdefgh" the first two are
        // #FFD60A and the last two the off colour. Comparing names leaves just red, green and blue
        // and gives a readable failure.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(image.pixelColor(centres[i], 2).name(), (i < c.lit ? c.colour : off).name());
        // The 3 px gaps stay unpainted.
        QVERIFY(image.pixelColor(26, 2) != off);
        // 26 is the middle of the first gap, which covers 25 to 27. Level 0 has no colour of its
        // own to compare with.
        if (c.lit)
            QVERIFY(image.pixelColor(26, 2) != c.colour);
    }
}

void WelcomeScreenTest::returnSubmitsUnlessBusy()
{
    ShownScreen s;
    WelcomeScreen &w = s.screen;
    QTest::mouseClick(w.haveAccountButton(), Qt::LeftButton);
    QSignalSpy login(&w, &WelcomeScreen::loginRequested);
    QSignalSpy oauth(&w, &WelcomeScreen::oauthRequested);
    fill(w, "", "kay@example.com", "pw", "");
    QTest::keyClick(w.passwordEdit(), Qt::Key_Return);
    // The spy keeps counting, so the expected totals grow. The second submission goes through
    // because nobody has called setBusy(true) after the first.
    QCOMPARE(login.size(), 1);
    QTest::keyClick(w.emailEdit(), Qt::Key_Enter);
    QCOMPARE(login.size(), 2);

    // Busy (the owner said so): Return, the button and the providers do nothing.
    w.setBusy(true);
    QCOMPARE(w.primaryButton()->text(), QStringLiteral("Signing in\u2026"));
    QVERIFY(!w.primaryButton()->isEnabled());
    QTest::keyClick(w.passwordEdit(), Qt::Key_Return);
    // click() goes to the button directly, with no mouse event in between. While busy it must give
    // neither a signal nor a spinner.
    w.oauthButton("google")->click();
    QCOMPARE(login.size(), 2);
    QCOMPARE(oauth.size(), 0);
    QVERIFY(!w.oauthButton("google")->isLoading());

    // Busy texts by mode; a mode change clears busy but leaves the button off.
    QTest::mouseClick(w.createButton(), Qt::LeftButton);
    QVERIFY(!w.isBusy());
    // Not busy and yet disabled: only the owner's setBusy(false) turns the button on again, as the
    // next calls show. Code that uses isBusy() to tell whether a submission is possible would be
    // wrong in this state.
    QVERIFY(!w.primaryButton()->isEnabled());
    w.setBusy(true);
    QCOMPARE(w.primaryButton()->text(), QStringLiteral("Creating account\u2026"));
    w.setBusy(false);
    QVERIFY(w.primaryButton()->isEnabled());
    QCOMPARE(w.primaryButton()->text(), QStringLiteral("Create Account"));
}

void WelcomeScreenTest::oauthButtonsSpinUntilReset()
{
    ShownScreen s;
    WelcomeScreen &w = s.screen;
    QSignalSpy oauth(&w, &WelcomeScreen::oauthRequested);
    // Put up first so that the click on a provider has a banner to clear.
    w.showError(QStringLiteral("old error"));
    OAuthButton *google = w.oauthButton("google");
    QCOMPARE(google->text(), QStringLiteral("     Continue with Google"));
    // Declared after the screen and so destroyed before it; Qt drops an event filter that no
    // longer exists.
    test::PaintCounter paints;
    google->installEventFilter(&paints);
    QTest::mouseClick(google, Qt::LeftButton);
    QCOMPARE(oauth.size(), 1);
    QCOMPARE(oauth.first().first().toString(), QStringLiteral("google"));
    QVERIFY(google->isLoading() && !google->isEnabled());
    QVERIFY(!shown(w.errorBanner()));
    // The others stay usable and start their own spinner.
    QVERIFY(w.oauthButton("microsoft")->isEnabled());
    QTest::mouseClick(w.oauthButton("microsoft"), Qt::LeftButton);
    QCOMPARE(oauth.size(), 2);
    QCOMPARE(oauth.last().first().toString(), QStringLiteral("microsoft"));
    // The spinner turns: repainted on the 30 ms timer.
    QTRY_VERIFY(paints.paints >= 5);

    w.resetOAuthButtons();
    for (const char *p : {"google", "microsoft", "apple"})
        QVERIFY(w.oauthButton(p)->isEnabled() && !w.oauthButton(p)->isLoading());
    // One more paint is allowed, since the reset itself may have a repaint pending. A spinner
    // still running at 30 ms would add about six in the 200 ms wait.
    const int after = paints.paints;
    QTest::qWait(200);
    QVERIFY(paints.paints <= after + 1);
}

void WelcomeScreenTest::errorAfterBusyStaysVisibleAsPlainText()
{
    ShownScreen s;
    WelcomeScreen &w = s.screen;
    // Contains tags on purpose: with Qt::PlainText the label shows them as characters, where
    // automatic detection could turn them into bold text and an image.
    const QString message = QStringLiteral("<b>x</b><img src=\"file:///etc/passwd\">");
    w.setBusy(true);
    // The owner's order after an error.
    w.setBusy(false);
    // The order counts. setBusy(false) also hides the banner, as checked further down, so
    // showError comes last; called earlier, its message would vanish at once.
    w.resetOAuthButtons();
    w.showError(message);
    QVERIFY(shown(w.errorBanner()));
    QCOMPARE(w.errorLabel()->text(), message);
    QCOMPARE(w.errorLabel()->textFormat(), Qt::PlainText);
    QVERIFY(w.errorLabel()->styleSheet().contains("#FF453A"));
    QVERIFY(w.errorBanner()->styleSheet().contains("border-left: 3px solid #FF453A"));
    QVERIFY(w.primaryButton()->isEnabled());
    // setBusy (false) alone hides it again, as does the next submission.
    w.setBusy(false);
    QVERIFY(!shown(w.errorBanner()));
    w.showError(message);
    // The create form is still empty, so this submission ends in field messages and no signal. The
    // banner has to go even then.
    QTest::mouseClick(w.primaryButton(), Qt::LeftButton);
    QVERIFY(!shown(w.errorBanner()));
}

void WelcomeScreenTest::resetFlow()
{
    ShownScreen s;
    WelcomeScreen &w = s.screen;
    QTest::mouseClick(w.haveAccountButton(), Qt::LeftButton);
    QTest::mouseClick(w.forgotButton(), Qt::LeftButton);
    QSignalSpy reset(&w, &WelcomeScreen::passwordResetRequested);
    w.emailEdit()->setText("kay@example.com");
    QTest::mouseClick(w.primaryButton(), Qt::LeftButton);
    QCOMPARE(reset.size(), 1);
    // The test plays the owner from here on: busy while the request runs, then idle, then the
    // report that the mail is sent. The screen does none of these steps by itself.
    w.setBusy(true);
    QCOMPARE(w.primaryButton()->text(), QStringLiteral("Sending\u2026"));
    w.setBusy(false);
    w.showResetSent();
    QVERIFY(!shown(w.primaryButton()) && !shown(w.emailEdit()) && !shown(w.emailError()));
    QVERIFY(shown(w.resetSentNote()) && shown(w.backButton()));
    QVERIFY(!shown(w.passwordEdit()) && !shown(w.forgotButton()) && !shown(w.oauthButton("google")));
    // Back must undo the "sent" state too, not just change the mode: the note goes, and the button
    // and address field it replaced return.
    QTest::mouseClick(w.backButton(), Qt::LeftButton);
    QCOMPARE(w.mode(), int(WelcomeScreen::SignIn));
    QVERIFY(shown(w.primaryButton()) && shown(w.emailEdit()) && !shown(w.resetSentNote()));
}

void WelcomeScreenTest::slowHintWaitsForItsTimer()
{
    ShownScreen s;
    WelcomeScreen &w = s.screen;
    // Set before setRestoring(true), which starts the wait. The short delay keeps the test quick.
    w.setSlowHintDelay(300);
    w.setRestoring(true);
    QVERIFY(!shown(w.card()) && shown(w.restoringView()));
    QVERIFY(!shown(w.slowHint()));
    QTRY_VERIFY(shown(w.slowHint()));

    // A second call restarts the wait and hides the hint again.
    w.setRestoring(true);
    QVERIFY(!shown(w.slowHint()));
    QTest::qWait(150);
    // Had this call not restarted the wait, the timer begun 150 ms ago would end 150 ms into the
    // next pause and the check after it would find the hint.
    w.setRestoring(true);
    QTest::qWait(200);
    QVERIFY(!shown(w.slowHint())); // 350 ms after the first call, 200 after the last
    QTRY_VERIFY(shown(w.slowHint()));

    // Ended before the wait: the hint never appears.
    w.setRestoring(true);
    w.setRestoring(false);
    QVERIFY(shown(w.card()) && !shown(w.restoringView()));
    // Longer than the 300 ms delay, so a timer left running would have ended before the check.
    QTest::qWait(500);
    QVERIFY(!shown(w.slowHint()));
}

void WelcomeScreenTest::lightAndDarkLooks()
{
    // Dark (the test's default palette): the screen, the card and Apple's
    // white button with a black mark.
    {
        // In a block of its own, so the usual palette is back before the light scope below saves
        // what it will restore.
        PaletteScope dark(true);
        QVERIFY(isDarkPalette());
        ShownScreen s;
        WelcomeScreen &w = s.screen;
        QVERIFY(w.styleSheet().contains("#111114"));
        QVERIFY(w.card()->styleSheet().contains("#1a1a1e"));
        OAuthButton *apple = w.oauthButton("apple");
        // Ten pixels from the right edge there is only the button's fill, while (18, 25) lies
        // inside the mark. The light half reads the same two points and expects the colours
        // exchanged.
        QCOMPARE(pixel(apple, QPoint(apple->width() - 10, 22)).name(), QStringLiteral("#ffffff"));
        QCOMPARE(pixel(apple, QPoint(18, 25)).name(), QStringLiteral("#000000"));
        // Microsoft's four squares.
        OAuthButton *ms = w.oauthButton("microsoft");
        // The two points lie in the upper left and lower right squares.
        QCOMPARE(pixel(ms, QPoint(19, 17)).name(), QStringLiteral("#f25022"));
        QCOMPARE(pixel(ms, QPoint(29, 27)).name(), QStringLiteral("#ffb900"));
    }
    PaletteScope light(false);
    QVERIFY(!isDarkPalette());
    {
        ShownScreen s;
        WelcomeScreen &w = s.screen;
        // contains() minds upper and lower case, so these strings follow the spelling in the style
        // sheets, while QColor::name() always gives lower case. Hence "#FFFFFF" here and "#ffffff"
        // in the pixel checks.
        QVERIFY(w.styleSheet().contains("#F5F5F7"));
        QVERIFY(w.card()->styleSheet().contains("#FFFFFF"));
        QVERIFY(w.emailEdit()->styleSheet().contains("#F0F0F2"));
        OAuthButton *apple = w.oauthButton("apple");
        QCOMPARE(pixel(apple, QPoint(apple->width() - 10, 22)).name(), QStringLiteral("#000000"));
        QCOMPARE(pixel(apple, QPoint(18, 25)).name(), QStringLiteral("#ffffff"));
        // The card itself paints white.
        QCOMPARE(pixel(w.card(), QPoint(10, w.card()->height() / 2)).name(), QStringLiteral("#ffffff"));
    }
}

void WelcomeScreenTest::restoringViewReadable_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("dark") << true;
    QTest::newRow("light") << false;
}

void WelcomeScreenTest::restoringViewReadable()
{
    // "Signing you in…" stands on the screen background with no card behind
    // it: its title and text must read on either theme.
    QFETCH(bool, dark);
    // Set before the screen is built, so that the screen starts out in the theme of this row.
    PaletteScope scope(dark);
    ShownScreen s;
    WelcomeScreen &w = s.screen;
    w.setRestoring(true);
    QVERIFY(shown(w.restoringTitle()) && shown(w.restoringText()));
    QCOMPARE(w.restoringTitle()->text(), QStringLiteral("Velmarinth"));
    QCOMPARE(w.restoringText()->text(), QStringLiteral("Signing you in\u2026"));
    const QImage shot = w.grab().toImage();
    // The background really is the theme's screen colour.
    const QRect title(w.restoringTitle()->mapTo(&w, QPoint(0, 0)), w.restoringTitle()->size());
    // One pixel inside the title's corner, the same point inkContrast takes as background. This
    // makes sure the ratio below is measured against the real theme colour.
    QCOMPARE(shot.pixelColor(title.topLeft() + QPoint(1, 1)).name(), QString(dark ? "#111114" : "#f5f5f7"));
    for (QLabel *label : {w.restoringTitle(), w.restoringText()}) {
        // 4.5 is the WCAG AA minimum for text of normal size. The measured ratio goes into the
        // message, so a failure shows how far off it is.
        const double ratio = inkContrast(shot, &w, label);
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1: contrast %2").arg(label->text()).arg(ratio)));
    }
}

// The class with Q_OBJECT lives in a .cpp file, so its moc output has to be included below;
// without it the test would not link.
VELMARINTH_TEST_MAIN(WelcomeScreenTest)
#include "tst_welcome_screen.moc"
