// Login, registration and password reset: the controller's flows against scripted answers, the dialog
// as a person uses it, and one round against the sandbox.
#include "FakeServer.h"
#include "ProgramFixture.h"
#include "Recorders.h"
#include "SandboxProcess.h"
#include "TaskWait.h"
#include "base/KeyValueStore.h"
#include "binding/ServiceRegistry.h"
#include "constants/DeploymentSettings.h"
#include "http/ApiClient.h"
#include "i18n/AppLocales.h"
#include "i18n/Translations.h"
#include "platform/UrlLauncher.h"
#include "presenter/DialogUtil.h"
#include "presenter/LoginPresenter.h"
#include "presenter/ToastLoadingUtil.h"
#include "service/UserService.h"
#include "TestPaths.h"
#include "views/login/LoginController.h"
#include "views/login/LoginDialog.h"
#include "widget/AppButton.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using testing::ScriptedAnswer;
using testing::envelope;

namespace
{

// Tests fill this by position, so the order of the members matters: {"138", "", "pw", "", false}
// is an account and a password without code, confirmation or agreement.
struct Fields
{
    QString account, code, password, confirm;
    bool agree = false;
};

} // namespace

// Lets DialogType travel through QVariant, which the test data columns need.
Q_DECLARE_METATYPE(DialogType)

class TestLogin : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<testing::FakeServer> server;
    std::unique_ptr<QTemporaryDir> folder;
    // The registry owns this object and the browser below; the plain pointers are kept to read
    // what was recorded. They are renewed by setUpProgram and must not be used once cleanup() has
    // reset the registry.
    testing::RecordingToasts* toasts = nullptr;
    testing::RecordingBrowser* browser = nullptr;
    // Parent of the dialogs that the presenter opens, which is how tests find them. It outlives
    // the single test, so cleanup() has to delete what is left under it.
    QWidget host;

    // Runs before each test with the fake server's address, and a second time in the sandbox test
    // to point the program at another server. The general set-up comes first and the recording
    // objects are registered after it, so that they are the ones in place when a test starts.
    void setUpProgram(const QString& origin, const QString& caFile = {})
    {
        folder = std::make_unique<QTemporaryDir>();
        testing::setUpProgram(folder->path(), origin, caFile);
        ServiceRegistry& registry = ServiceRegistry::instance();
        auto toastFake = std::make_unique<testing::RecordingToasts>();
        // The pointer has to be taken before the move, which leaves the unique_ptr empty.
        toasts = toastFake.get();
        registry.putInstance<ToastPresenter>(std::move(toastFake));
        auto browserFake = std::make_unique<testing::RecordingBrowser>();
        browser = browserFake.get();
        registry.putInstance<UrlLauncher>(std::move(browserFake));
        registry.putInstance<LoginPresenter>(
            std::make_unique<WidgetLoginPresenter>(&host, GlobalBinding::loginControllers()));
        UserService::to();
    }

    // Goes through the registered presenter, as the program does, and returns the first login
    // dialog found under the host, or null if there is none.
    LoginDialog* openDialog(bool closeOnOutsideClick = true)
    {
        ServiceRegistry::instance().find<LoginPresenter>().showLogin(closeOnOutsideClick);
        return host.findChild<LoginDialog*>();
    }

    // Tests that need another mode set it before calling this, since switching modes in the dialog
    // clears what was entered.
    static void fill(LoginController& login, const Fields& fields)
    {
        login.setAccount(fields.account);
        login.setCode(fields.code);
        login.setPassword(fields.password);
        login.setConfirmPassword(fields.confirm);
        login.setIsAgree(fields.agree);
    }

private slots:
    void initTestCase()
    {
        host.resize(1280, 768);
        // The tick is static and so also covers the controllers that dialogs create. A countdown
        // of 60 steps then takes about 60 x 20 ms = 1.2 s.
        LoginController::tick = std::chrono::milliseconds(20);
    }

    void init()
    {
        server = std::make_unique<testing::FakeServer>();
        QVERIFY(server->start() != 0);
        setUpProgram(server->origin());
        // The expected texts are Chinese, and the locale lives in a singleton that the English
        // test changes, so it is set anew for each test.
        Translations::instance().setCurrentLocale(localeOf(AppLocales::zh));
    }

    void cleanup()
    {
        // Pending work gets its chance to finish while the dialogs and services still exist. The
        // dialogs go next, and the registry is reset last, so that a dialog being destroyed can
        // still reach its services.
        testing::settle();
        for (LoginDialog* dialog : host.findChildren<LoginDialog*>())
            delete dialog;
        ServiceRegistry::instance().reset();
    }

    // Each row fills the fields that are checked before the missing one, so the rows together fix
    // the order of the checks: for registration the phone number, the code, the password and then
    // the agreement. With several fields missing, as in "register, nothing", only the first is
    // named.
    void firstMissingFieldOnly_data()
    {
        QTest::addColumn<DialogType>("mode");
        QTest::addColumn<QStringList>("fields"); // account, code, password, confirmation, agreement ("y")
        QTest::addColumn<QString>("warning");
        QTest::newRow("login, nothing") << DialogType::LOGIN << QStringList{"", "", "", "", ""}
                                        << QStringLiteral("请输入账号");
        QTest::newRow("login, no password") << DialogType::LOGIN << QStringList{"a", "", "", "", ""}
                                            << QStringLiteral("请输入密码");
        QTest::newRow("register, nothing") << DialogType::REGISTER << QStringList{"", "", "", "", ""}
                                           << QStringLiteral("请输入手机号");
        QTest::newRow("register, no code") << DialogType::REGISTER << QStringList{"138", "", "p", "", "y"}
                                           << QStringLiteral("请输入验证码");
        QTest::newRow("register, no password") << DialogType::REGISTER << QStringList{"138", "1", "", "", "y"}
                                               << QStringLiteral("请输入密码");
        QTest::newRow("register, not agreed") << DialogType::REGISTER << QStringList{"138", "1", "p", "", ""}
                                              << QStringLiteral("请先阅读并同意用户协议");
        QTest::newRow("reset, no confirmation") << DialogType::FORGET_PASSWORD << QStringList{"138", "1", "p", "", ""}
                                                << QStringLiteral("请确认登录密码");
        // Both passwords are filled here, so the check for a missing confirmation passes and the
        // comparison is what refuses them.
        QTest::newRow("reset, different passwords")
            << DialogType::FORGET_PASSWORD << QStringList{"138", "1", "pass", "pas", ""}
            << QStringLiteral("两次输入密码不一致");
    }

    void firstMissingFieldOnly()
    {
        QFETCH(DialogType, mode);
        QFETCH(QStringList, fields);
        QFETCH(QString, warning);
        LoginController login(GlobalBinding::loginSources());
        login.setDialogType(mode);
        fill(login, {fields[0], fields[1], fields[2], fields[3], fields[4] == "y"});
        // The result is compared as an optional: a submit that gave no result would be an empty
        // optional, which is not equal to false.
        QCOMPARE(testing::waitFor(login.submit()), std::optional<bool>(false));
        QCOMPARE(toasts->warnings, QStringList{warning});
        // The refusal must come before any request is sent, not from the server.
        QVERIFY(server->received.isEmpty());
    }

    // Calls the separate flows directly instead of submit() and compares what arrived, in order of
    // arrival. The return values are ignored because only the requests matter here.
    void requestBodiesAsAgreed()
    {
        LoginController login(GlobalBinding::loginSources());
        fill(login, {" ", "", " ", "", false}); // blanks count as filled and go as they are
        testing::waitFor(login.login());
        login.setDialogType(DialogType::REGISTER);
        fill(login, {"13800000000", "123456", "secret", "", true});
        testing::waitFor(login.registerAccount());
        testing::waitFor(login.getCode());
        login.setDialogType(DialogType::FORGET_PASSWORD);
        fill(login, {"13800000000", "654321", "new", "new", false});
        testing::waitFor(login.getCode());
        testing::waitFor(login.resetPw());
        QStringList bodies;
        // Successful flows may start other requests, such as the page data load after a login, so
        // only the authentication paths are kept.
        for (const auto& request : server->received) {
            if (request.path.startsWith("/web/auth/"))
                bodies << request.path + " " + QString::fromUtf8(request.body);
        }
        // The bodies are compared as text, so key order and spacing count too. templateCode
        // follows the dialog mode, 1 for registration and 2 for a reset, and the registration body
        // carries no password confirmation.
        QCOMPARE(bodies, (QStringList{
                             "/web/auth/login {\"username\":\" \",\"password\":\" \"}",
                             "/web/auth/register {\"username\":\"13800000000\",\"password\":\"secret\",\"code\":"
                             "\"123456\",\"promotionLink\":\"0ec819\"}",
                             "/web/auth/send/code {\"phone\":\"13800000000\",\"templateCode\":1}",
                             "/web/auth/send/code {\"phone\":\"13800000000\",\"templateCode\":2}",
                             "/web/auth/resetPwd {\"username\":\"13800000000\",\"newPwd\":\"new\",\"newPwdConfirm\":"
                             "\"new\",\"type\":1,\"code\":\"654321\"}",
                         }));
    }

    void successAndFailure()
    {
        server->script("/web/auth/login", ScriptedAnswer{200, "application/json",
                                                         envelope(QJsonObject{{"token", "tok"}, {"username", "138"}})});
        LoginController login(GlobalBinding::loginSources());
        fill(login, {"138", "", "pw", "", false});
        QCOMPARE(testing::waitFor(login.submit()), std::optional<bool>(true));
        QCOMPARE(UserService::to().token(), QString("tok"));
        QCOMPARE(UserService::to().myAccount(), std::optional<QString>("138"));
        QCOMPARE(toasts->plain, QStringList{QStringLiteral("登录成功")});
        // submit() does not promise that these requests have arrived when it returns, so the count
        // is polled.
        QTRY_COMPARE(server->count("/client/index/available"), 3); // the page data load started

        // A refusal with a message: the client's toast, once; the fields as they were.
        server->script("/web/auth/login", ScriptedAnswer{400, "application/json",
                                                         envelope(QJsonValue::Null, QStringLiteral("账号或密码错误"), 400)});
        QCOMPARE(testing::waitFor(login.submit()), std::optional<bool>(false));
        // The list must hold exactly one entry; a second toast from the controller for the same
        // refusal would fail here.
        QCOMPARE(toasts->warnings, QStringList{QStringLiteral("账号或密码错误")});
        QCOMPARE(login.account(), QString("138"));

        // A successful reset: false (the dialog stays), the login mode, the fields kept.
        server->script("/web/auth/resetPwd", ScriptedAnswer{200, "application/json", envelope(true)});
        login.setDialogType(DialogType::FORGET_PASSWORD);
        fill(login, {"138", "1", "new", "new", false});
        QCOMPARE(testing::waitFor(login.submit()), std::optional<bool>(false));
        QCOMPARE(login.dialogType(), DialogType::LOGIN);
        QCOMPARE(login.account(), QString("138"));
        // The new password stays in the field, so the user can log in with it at once.
        QCOMPARE(login.password(), QString("new"));
        // The list already holds the toast of the earlier login, so only the last entry is looked
        // at.
        QCOMPARE(toasts->plain.last(), QStringLiteral("重置密码成功"));
    }

    // Each row is an answer with status 200 whose data has no usable token: missing, of the wrong
    // type, empty, or not inside an object at all.
    void successWithoutATokenFails_data()
    {
        QTest::addColumn<QJsonValue>("data");
        QTest::newRow("no token") << QJsonValue(QJsonObject{{"username", "138"}});
        QTest::newRow("token not a string") << QJsonValue(QJsonObject{{"token", 5}, {"username", "138"}});
        QTest::newRow("empty token") << QJsonValue(QJsonObject{{"token", ""}, {"username", "138"}});
        QTest::newRow("not an object") << QJsonValue("ok");
    }

    void successWithoutATokenFails()
    {
        QFETCH(QJsonValue, data);
        server->script("/web/auth/login", ScriptedAnswer{200, "application/json", envelope(data)});
        LoginController login(GlobalBinding::loginSources());
        fill(login, {"138", "", "pw", "", false});
        QCOMPARE(testing::waitFor(login.submit()), std::optional<bool>(false));
        QVERIFY(UserService::to().token().isEmpty());
        // Three of the rows do carry a username. It must not be stored without a token, or the
        // program would hold an account that is not logged in.
        QVERIFY(!UserService::to().myAccount());
        QCOMPARE(toasts->warnings, QStringList{QStringLiteral("网络不给力，请稍后重试")});
        QVERIFY(toasts->plain.isEmpty());
    }

    // Closing the dialog while its request is on the way: the answer changes nothing, neither on the
    // closed dialog nor on one opened since.
    void closedBeforeTheAnswer_data()
    {
        QTest::addColumn<DialogType>("mode");
        // The object name of the button that starts the request; the code button and the submit
        // button are found by name in the dialog.
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("path");
        QTest::newRow("code") << DialogType::REGISTER << "loginCodeButton" << "/web/auth/send/code";
        QTest::newRow("login") << DialogType::LOGIN << "loginSubmit" << "/web/auth/login";
        QTest::newRow("register") << DialogType::REGISTER << "loginSubmit" << "/web/auth/register";
        QTest::newRow("reset") << DialogType::FORGET_PASSWORD << "loginSubmit" << "/web/auth/resetPwd";
    }

    void closedBeforeTheAnswer()
    {
        QFETCH(DialogType, mode);
        QFETCH(QString, button);
        QFETCH(QString, path);
        // The answer has to be a genuine success for its path, a plain true or an object with a
        // token. A malformed one would be turned down anyway and prove nothing about the closed
        // dialog.
        const QJsonValue answer = path == "/web/auth/send/code" || path == "/web/auth/resetPwd"
                                      ? QJsonValue(true)
                                      : QJsonValue(QJsonObject{{"token", "t"}, {"username", "138"}});
        // The last value holds the answer back, which leaves time to close the dialog and open
        // another before it arrives.
        server->script(path, ScriptedAnswer{200, "application/json", envelope(answer), 300});
        LoginDialog* dialog = openDialog();
        dialog->controller().setDialogType(mode);
        fill(dialog->controller(), {"138", "123456", "pw", "pw", true});
        dialog->findChild<AppButton*>(button)->press();
        // Closing before the request has reached the server would test a different case, so its
        // arrival is awaited first.
        QTRY_COMPARE(server->count(path), 1);
        dialog->findChild<QToolButton*>("loginClose")->click();
        QTRY_VERIFY(host.findChild<LoginDialog*>() == nullptr);
        LoginDialog* again = openDialog();
        QVERIFY(again);

        // Long enough for the delayed answer to arrive. Nothing is expected to happen, so there is
        // no condition to poll for.
        QTest::qWait(600);
        QVERIFY(toasts->plain.isEmpty());
        QVERIFY(UserService::to().token().isEmpty());
        // The second dialog has its own controller, and a late answer must neither change its mode
        // nor start its countdown. The count below shows that it was not closed either.
        QCOMPARE(again->controller().dialogType(), DialogType::LOGIN);
        QVERIFY(!again->controller().hasCodeTimer());
        QCOMPARE(host.findChildren<LoginDialog*>().size(), 1);
    }

    void codeCountdown()
    {
        LoginController login(GlobalBinding::loginSources());
        login.setDialogType(DialogType::REGISTER);
        login.setAccount("138");
        QList<int> seen;
        // Collects each announced value, so that the steps can be counted at the end and not just
        // the final state.
        connect(&login, &LoginController::countdownChanged, this, [&] { seen << login.countdown(); });
        QCOMPARE(testing::waitFor(login.getCode()), std::optional<bool>(true));
        QCOMPARE(login.countdown(), 60);
        QVERIFY(!login.isCounting()); // on only from the first tick
        QTRY_VERIFY(login.isCounting());
        // At least ten ticks have passed by now, so the jump back to 60 below is a real restart.
        QTRY_VERIFY(login.countdown() <= 50);
        // Another successful send restarts at 60.
        QCOMPARE(testing::waitFor(login.getCode()), std::optional<bool>(true));
        QCOMPARE(login.countdown(), 60);
        // The full countdown needs about 1.2 s at the shortened tick; the wide limit is for slow
        // machines.
        QTRY_COMPARE_WITH_TIMEOUT(login.countdown(), 0, 10000);
        QVERIFY(!login.isCounting());
        QVERIFY(!login.hasCodeTimer());
        // The list also holds the first, interrupted countdown, so counting starts at the last 60.
        // From 60 down to 0 are 61 values; a skipped one would give fewer, a repeated one more.
        QCOMPARE(seen.mid(seen.lastIndexOf(60)).size(), 61); // 60, 59, ..., 0: one step a tick

        // A refused send changes nothing.
        server->script("/web/auth/send/code", ScriptedAnswer{429, "application/json",
                                                             envelope(QJsonValue::Null, QStringLiteral("太频繁"), 429)});
        QCOMPARE(testing::waitFor(login.getCode()), std::optional<bool>(false));
        QCOMPARE(login.countdown(), 0);
        QVERIFY(!login.hasCodeTimer());
    }

    void theDialogAsAPersonUsesIt()
    {
        LoginDialog* dialog = openDialog();
        QVERIFY(dialog);
        // The dialog's controller can be found in the registry just as long as the dialog exists;
        // the opposite is checked after it closes.
        QVERIFY(ServiceRegistry::instance().isRegistered<LoginController>());
        QVERIFY(DialogRegistry::isAnyOpen());
        auto* account = dialog->findChild<QLineEdit*>("loginAccount");
        auto* password = dialog->findChild<QLineEdit*>("loginPassword");
        QCOMPARE(account->placeholderText(), QStringLiteral("请输入账号"));
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        QTest::keyClicks(account, "13800138000");
        QTest::keyClicks(password, "pw");
        QCOMPARE(dialog->controller().account(), QString("13800138000"));

        // Register mode with a tick and a visible password, then back: all cleared.
        QLabel* toRegister = dialog->findChild<QLabel*>("loginToRegister");
        // Emits the label's signal directly, which spares the test from finding the link's
        // position within the text.
        emit toRegister->linkActivated("#");
        QCOMPARE(dialog->controller().dialogType(), DialogType::REGISTER);
        QVERIFY(account->text().isEmpty());
        QCOMPARE(account->placeholderText(), QStringLiteral("请输入手机号"));
        dialog->findChild<QToolButton*>("loginAgree")->click();
        dialog->findChild<QToolButton*>("loginPasswordEye")->click();
        QCOMPARE(password->echoMode(), QLineEdit::Normal);
        QVERIFY(dialog->controller().isAgree());
        // Going to log-in mode and back shows that the tick and the visible password are dropped
        // by the switch, not merely hidden.
        emit dialog->findChild<QLabel*>("loginToLogin")->linkActivated("#");
        emit toRegister->linkActivated("#");
        QVERIFY(!dialog->controller().isAgree());
        QCOMPARE(password->echoMode(), QLineEdit::Password);

        // The agreement link opens the agreement page.
        emit dialog->findChild<QLabel*>("loginAgreement")->linkActivated("#");
        QTRY_COMPARE(browser->opened.size(), 1);
        QVERIFY(browser->opened[0].endsWith("/agreeMent"));

        // During the countdown the code button shows the seconds and sends nothing.
        QTest::keyClicks(account, "138");
        auto* codeButton = dialog->findChild<AppButton*>("loginCodeButton");
        codeButton->press();
        // The button is locked from the first tick on, so the test waits for that tick before it
        // presses again.
        QTRY_VERIFY(dialog->controller().isCounting());
        QTRY_VERIFY(codeButton->style().text.endsWith('s'));
        // Taken after the first send, so that the comparison below shows whether the second press
        // added a request.
        const int sent = server->count("/web/auth/send/code");
        codeButton->press();
        QTest::qWait(50);
        QCOMPARE(server->count("/web/auth/send/code"), sent);

        // A click outside closes it (opened by gotoLogin); the controller goes with it.
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_VERIFY(host.findChild<LoginDialog*>() == nullptr);
        QVERIFY(!ServiceRegistry::instance().isRegistered<LoginController>());
        QVERIFY(!DialogRegistry::isAnyOpen());

        // Reopened: log-in mode, empty fields. Opened from the top bar, a click outside does not close it.
        dialog = openDialog(false);
        QCOMPARE(dialog->controller().dialogType(), DialogType::LOGIN);
        QVERIFY(dialog->findChild<QLineEdit*>("loginAccount")->text().isEmpty());
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
        // Gives a close that is carried out later the time to happen before the dialog is looked
        // for.
        QTest::qWait(20);
        QVERIFY(host.findChild<LoginDialog*>() == dialog);
    }

    // Enter in a field submits; while the request is on its way the button shows it and ignores presses,
    // and one refusal is one toast.
    void enterSubmitsOnceWhileTheRequestIsOnItsWay()
    {
        server->script(
            "/web/auth/login",
            ScriptedAnswer{
                400, "application/json", envelope(QJsonValue::Null, QStringLiteral("账号或密码错误"), 400), 300});
        host.show();
        // Keyboard focus depends on an active window, so the host is really shown in this test.
        QVERIFY(QTest::qWaitForWindowActive(&host));
        LoginDialog* dialog = openDialog();
        auto* account = dialog->findChild<QLineEdit*>("loginAccount");
        auto* password = dialog->findChild<QLineEdit*>("loginPassword");
        auto* submit = dialog->findChild<AppButton*>("loginSubmit");
        QTest::keyClicks(account, "13800138000");
        QTest::keyClicks(password, "wrong");
        // The idle picture is taken before submitting; a different one afterwards shows that the
        // busy state is visible and not just a flag.
        const QImage idle = submit->grab().toImage();
        QTest::keyClick(password, Qt::Key_Return);
        QVERIFY(submit->isBusy());
        QVERIFY(submit->grab().toImage() != idle);
        // Three more attempts while the answer is held back: a direct press, a mouse click, and
        // the keypad's Enter in the other field, which has a key code of its own. The server must
        // still count one request.
        submit->press();
        QTest::mouseClick(submit, Qt::LeftButton);
        QTest::keyClick(account, Qt::Key_Enter, Qt::KeypadModifier);
        QTRY_VERIFY(!submit->isBusy());
        testing::settle();
        QCOMPARE(server->count("/web/auth/login"), 1);
        QCOMPARE(toasts->warnings, QStringList{QStringLiteral("账号或密码错误")});
        QCOMPARE(host.findChild<LoginDialog*>(), dialog); // still open, ready for another try
        host.hide();
    }

    void successClosesTheDialog()
    {
        server->script("/web/auth/login", ScriptedAnswer{200, "application/json",
                                                         envelope(QJsonObject{{"token", "t"}, {"username", "138"}})});
        LoginDialog* dialog = openDialog();
        fill(dialog->controller(), {"138", "", "pw", "", false});
        dialog->findChild<AppButton*>("loginSubmit")->press();
        QTRY_VERIFY(host.findChild<LoginDialog*>() == nullptr);
    }

    void englishStacksTheLinks()
    {
        Translations::instance().setCurrentLocale(localeOf(AppLocales::en));
        LoginDialog* dialog = openDialog();
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        auto* noAccount = dialog->findChild<QLabel*>("loginNoAccount");
        auto* forgot = dialog->findChild<QLabel*>("loginToForgot");
        // Both positions are mapped to the dialog, since the labels need not share a parent. The
        // distance of half a label's height tells a line below from a small shift in the same
        // line: with the first label at 300 and 20 high, the second must start below 310.
        QVERIFY(forgot->mapTo(dialog, QPoint()).y() > noAccount->mapTo(dialog, QPoint()).y() + noAccount->height() / 2);
        host.hide();
    }

    // Runs the whole round against a separate server process, so the limits are longer than
    // elsewhere. The sandbox is declared before the controller and is therefore destroyed after
    // it.
    void registerLogoutAndLoginAgainstTheSandbox()
    {
        testing::SandboxProcess sandbox(testing::sandboxProgram());
        QVERIFY2(sandbox.start(), qPrintable(sandbox.output().join('\n')));
        // Replaces the set-up that init() made for the fake server, and passes the sandbox's own
        // CA file along.
        setUpProgram(sandbox.apiOrigin, sandbox.caFile);
        LoginController login(GlobalBinding::loginSources());
        login.setDialogType(DialogType::REGISTER);
        login.setAccount("13911112222");
        QCOMPARE(testing::waitFor(login.getCode(), 20000), std::optional<bool>(true));
        QNetworkAccessManager network;
        // Reads the code that was sent to this number from the sandbox's control address, in place
        // of receiving a text message. A separate network manager is used, so the program's own
        // client is not involved.
        QNetworkReply* reply = network.get(QNetworkRequest(QUrl(sandbox.controlOrigin + "/control/sms?phone=13911112222")));
        QTRY_VERIFY(reply->isFinished());
        const QString code = QJsonDocument::fromJson(reply->readAll()).object().value("data").toObject().value("code").toString();
        reply->deleteLater();
        fill(login, {"13911112222", code, "secret-1", "", true});
        QCOMPARE(testing::waitFor(login.submit(), 20000), std::optional<bool>(true));
        // Registering also logs the user in: the account is known without a separate login.
        QCOMPARE(UserService::to().myAccount(), std::optional<QString>("13911112222"));

        testing::waitFor(apiClient().post("/web/auth/logout"), 20000);
        // Clears the local login state as well, so that the token checked further down can only
        // come from the new login.
        UserService::to().reset();
        login.setDialogType(DialogType::LOGIN);
        fill(login, {"13911112222", "", "secret-1", "", false});
        QCOMPARE(testing::waitFor(login.submit(), 20000), std::optional<bool>(true));
        QVERIFY(!UserService::to().token().isEmpty());
        QCOMPARE(testing::waitFor(UserService::to().getMyAccount(), 20000), std::optional<bool>(true));
        // Lets work started by the login finish before the controller and the sandbox are
        // destroyed at the end of the function.
        testing::settle();
    }
};

// Widgets need a QApplication, which this macro creates when the test has QtWidgets available.
QTEST_MAIN(TestLogin)
#include "tst_login.moc"
