/*
 * Builds the login card once, with the widgets of all three modes, and then only shows, hides and
 * relabels them. User input goes to the LoginController; its change signals come back either to a
 * single edit box or to render(), which redraws everything that depends on mode and flags. The
 * constructor opens the controller before anything uses it, creates the widgets, connects them and
 * only then renders; the destructor releases the controller. Requests run as coroutines started by
 * the buttons, so the dialog may close before they finish. The presenter at the end opens the
 * dialog unless one is already open.
 */
#include "LoginDialog.h"

#include "LoginController.h"
#include "base/DetachedTask.h"
#include "constants/ApiUri.h"
#include "i18n/AppLocales.h"
#include "i18n/Translations.h"
#include "presenter/DialogUtil.h"
#include "service/WebPages.h"
#include "widget/AppButton.h"
#include "widget/Pictures.h"
#include "widget/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace
{

const QString grey = QStringLiteral("#8C9899");
const QString orange = QStringLiteral("#FF8A1F");
const QString redOrange = QStringLiteral("#FF4D1F");
// name() gives the colour as "#rrggbb", the form that the style sheets and the link markup below
// need.
const QString accentName = QColor(Theme::accent).name();

// A request on its way spins the refresh picture in the button, which ignores presses meanwhile.
AppButton::Style accentStyle(const QString& text, int width, int height, qreal radius, qreal fontSize)
{
    // The values are filled in by position, and the font size comes second here although it is
    // this function's last parameter; swapping two numbers would still compile.
    AppButton::Style style{text,
                           fontSize,
                           width,
                           height,
                           radius,
                           Qt::white,
                           Qt::white,
                           QColor(Theme::accent),
                           QColor(0xFF5CBFC4),
                           std::nullopt,
                           {}};
    style.busyIcon = QStringLiteral("images/app_button_refresh.svg");
    return style;
}

// A clickable text: a label with a hand cursor that runs `action` on a click.
QLabel* link(const QString& name, const QString& color, std::function<void()> action, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setCursor(Qt::PointingHandCursor);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(color));
    // linkActivated fires only for an anchor in the text, so a label made here does nothing on a
    // click until setLinkText has given it one.
    QObject::connect(label, &QLabel::linkActivated, label, [action](const QString&) { action(); });
    return label;
}

QLabel* greyText(const QString& name, QWidget* parent)
{
    auto* label = new QLabel(parent);
    // Plain text keeps a translation that contains markup characters from being read as HTML.
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(name);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(grey));
    return label;
}

// The label's text as one link, so a click anywhere on it fires linkActivated.
void setLinkText(QLabel* label, const QString& text, const QString& color)
{
    // The text is escaped because the label reads it as HTML. Both values go into one arg() call,
    // so a "%1" inside a translation is not replaced in a second pass.
    label->setText(QStringLiteral("<a href=\"#\" style=\"color:%1; text-decoration:none;\">%2</a>")
                       .arg(color, text.toHtmlEscaped()));
}

} // namespace

LoginDialog::LoginDialog(bool closeOutside, std::shared_ptr<LoginControllers> keeper, QWidget* host)
    : DialogBarrier(host), closeOnOutsideClick(closeOutside), controllers(std::move(keeper))
{
    setObjectName(QStringLiteral("loginDialog"));

    // The controller is kept while the dialog is open.
    login = &controllers->open();

    // The name must match the #loginCard selector below; otherwise the card loses its white
    // background and rounded corners.
    panel->setObjectName(QStringLiteral("loginCard"));
    panel->setStyleSheet(QStringLiteral(
        "#loginCard { background: white; border-radius: 8px; }"
        "QLineEdit { border: none; background: transparent; font-size: 14px; color: #303F40;"
        " lineedit-password-character: 8226; }"
        ".loginField { background: #F2F4F5; border-radius: 6px; }"));
    panel->setFixedWidth(cardWidth);
    auto* column = new QVBoxLayout(panel);
    // The right margin is smaller than the left so that the close button sits nearer the corner.
    // The body adds 16 on its right, 12 + 16 = 28, which evens out the sides and leaves 332 - 28 -
    // 28 = 276 for the content, exactly the width of the main button.
    column->setContentsMargins(28, 12, 12, 24);
    column->setSpacing(14);

    auto* close = pictureButton(QStringLiteral("images/dialog_close.webp"), 16);
    close->setObjectName(QStringLiteral("loginClose"));
    connect(close, &QToolButton::clicked, this, &LoginDialog::dismiss);
    column->addWidget(close, 0, Qt::AlignRight);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(0, 0, 16, 0);
    body->setSpacing(14);
    column->addLayout(body);

    title = new QLabel(panel);
    title->setObjectName(QStringLiteral("loginTitle"));
    title->setAlignment(Qt::AlignCenter);
    QFont titleFont = title->font();
    titleFont.setPixelSize(24);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setStyleSheet(QStringLiteral("color: %1;").arg(accentName));
    body->addWidget(title);

    offer = new QWidget(panel);
    auto* offerRow = new QHBoxLayout(offer);
    offerRow->setContentsMargins(0, 0, 0, 0);
    offerRow->setSpacing(4);
    auto* gift = new QLabel(offer);
    gift->setPixmap(Pictures::pixmap(QStringLiteral("images/dialog_gift.webp"), QSize(16, 16), devicePixelRatioF()));
    offerText = new QLabel(offer);
    offerText->setObjectName(QStringLiteral("loginOffer"));
    offerRow->addStretch();
    offerRow->addWidget(gift);
    offerRow->addWidget(offerText);
    offerRow->addStretch();
    body->addWidget(offer);

    // field() also assigns the member passed as its second argument, so the edit boxes exist only
    // after these calls; the bindings and render() further down rely on them.
    body->addWidget(field(QStringLiteral("loginAccount"), account, nullptr));

    // During the countdown a click sends nothing.
    codeButton = new AppButton(accentStyle(translate("get_code"), 102, 34, 40, 14), [this]() -> QCoro::Task<> {
        // The count is asked of the controller at each click. getCode's result is not needed: it
        // shows its own messages, and the label follows the countdown signals.
        if (!login->isCounting())
            co_await login->getCode();
    });
    codeButton->setObjectName(QStringLiteral("loginCodeButton"));
    // The button was made without a parent; field() moves it into the box, which then owns it.
    codeRow = field(QStringLiteral("loginCode"), code, codeButton);
    body->addWidget(codeRow);

    // Made without a picture, since render() picks the open or closed eye from the controller's
    // flag.
    passwordEye = pictureButton(QString(), 16);
    passwordEye->setObjectName(QStringLiteral("loginPasswordEye"));
    // Only the flag is flipped here. The controller's signal then runs render(), which changes the
    // picture and the echo mode together, so the two can't disagree.
    connect(passwordEye, &QToolButton::clicked, this, [this] { login->setShowPassword(!login->showPassword()); });
    body->addWidget(field(QStringLiteral("loginPassword"), password, passwordEye));

    confirmEye = pictureButton(QString(), 16);
    confirmEye->setObjectName(QStringLiteral("loginConfirmEye"));
    connect(confirmEye, &QToolButton::clicked, this,
            [this] { login->setShowConfirmPassword(!login->showConfirmPassword()); });
    confirmRow = field(QStringLiteral("loginConfirm"), confirm, confirmEye);
    body->addWidget(confirmRow);

    agreement = new QWidget(panel);
    auto* agreeRow = new QHBoxLayout(agreement);
    agreeRow->setContentsMargins(0, 0, 0, 0);
    agreeRow->setSpacing(4);
    agreeTick = pictureButton(QString(), 14);
    agreeTick->setObjectName(QStringLiteral("loginAgree"));
    connect(agreeTick, &QToolButton::clicked, this, [this] { login->setIsAgree(!login->isAgree()); });
    auto* readAndAgree = greyText(QStringLiteral("loginReadAndAgree"), agreement);
    followLanguage(readAndAgree, [readAndAgree] { readAndAgree->setText(translate("read_and_agree")); });
    auto* agreementLink = link(QStringLiteral("loginAgreement"), accentName, [] {
        // Opening the page is started without being awaited, so the dialog stays usable meanwhile.
        launch(launchOfficial(ApiUri::agreement()), QStringLiteral("opening the user agreement"));
    }, agreement);
    followLanguage(agreementLink,
                   [agreementLink] { setLinkText(agreementLink, translate("netvane_agreement"), accentName); });
    agreeRow->addWidget(agreeTick);
    agreeRow->addWidget(readAndAgree);
    agreeRow->addWidget(agreementLink);
    agreeRow->addStretch();
    body->addWidget(agreement);

    submit = new AppButton(accentStyle(QString(), 276, 40, 4, 16), [this]() -> QCoro::Task<> {
        // Taken before the wait, because the user can close the dialog while the request is on its
        // way; dismiss() must not then be called on a destroyed object.
        QPointer<LoginDialog> self(this);
        const bool done = co_await login->submit();
        // `done` is true only after a login or a registration. Failed checks, failed requests and
        // a password reset all leave the dialog open.
        if (self && done)
            dismiss();
    });
    submit->setObjectName(QStringLiteral("loginSubmit"));
    body->addWidget(submit, 0, Qt::AlignHCenter);

    // Returns the click action for one target mode. The inner lambda copies `type`, because it
    // runs long after this call has returned.
    const auto switchTo = [this](DialogType type) {
        return [this, type] {
            login->setDialogType(type);
            // Switching by link empties the fields, so nothing typed in one mode shows up in the
            // next. The switch after a successful reset happens inside the controller and does not
            // come through here, which is why its fields survive.
            login->clearStatus();
        };
    };
    loginLinks = new QWidget(panel);
    auto* noAccount = greyText(QStringLiteral("loginNoAccount"), loginLinks);
    followLanguage(noAccount, [noAccount] { noAccount->setText(translate("no_Account")); });
    auto* registerNow = link(QStringLiteral("loginToRegister"), accentName, switchTo(DialogType::REGISTER), loginLinks);
    followLanguage(registerNow, [registerNow] { setLinkText(registerNow, translate("register_now"), accentName); });
    auto* forgot = link(QStringLiteral("loginToForgot"), grey, switchTo(DialogType::FORGET_PASSWORD), loginLinks);
    followLanguage(forgot, [forgot] { setLinkText(forgot, translate("forgot_password"), grey); });
    // Log-in mode: "no account? register now" and "forgot password", side by side in Chinese, stacked
    // and centred in other languages; arranged again when the language changes.
    followLanguage(loginLinks, [this, noAccount, registerNow, forgot] {
        // A widget can hold only one layout, so the old one must go before the new one is set.
        // Deleting a layout leaves its labels alive as children of loginLinks, ready to be placed
        // again; on the first run there is none and deleting null does nothing.
        delete loginLinks->layout();
        auto* registerLine = new QHBoxLayout;
        registerLine->setSpacing(2);
        registerLine->addWidget(noAccount);
        registerLine->addWidget(registerNow);
        if (Translations::instance().currentLocale() == localeOf(AppLocales::zh)) {
            auto* line = new QHBoxLayout(loginLinks);
            line->setContentsMargins(0, 0, 0, 0);
            line->addLayout(registerLine);
            // The stretch takes up the spare width and pushes "forgot password" to the right edge.
            line->addStretch();
            line->addWidget(forgot);
        } else {
            auto* stack = new QVBoxLayout(loginLinks);
            stack->setContentsMargins(0, 0, 0, 0);
            // One stretch on each side centres the two labels in the line.
            registerLine->insertStretch(0);
            registerLine->addStretch();
            stack->addLayout(registerLine);
            stack->addWidget(forgot, 0, Qt::AlignHCenter);
        }
    });
    body->addWidget(loginLinks);

    backLink = new QWidget(panel);
    auto* backLine = new QHBoxLayout(backLink);
    backLine->setContentsMargins(0, 0, 0, 0);
    backLine->setSpacing(2);
    auto* haveAccount = greyText(QStringLiteral("loginHaveAccount"), backLink);
    followLanguage(haveAccount, [haveAccount] { haveAccount->setText(translate("have_account")); });
    auto* logInNow = link(QStringLiteral("loginToLogin"), accentName, switchTo(DialogType::LOGIN), backLink);
    followLanguage(logInNow, [logInNow] { setLinkText(logInNow, translate("log_in_now"), accentName); });
    backLine->addStretch();
    backLine->addWidget(haveAccount);
    backLine->addWidget(logInNow);
    backLine->addStretch();
    body->addWidget(backLink);

    // Fields and controller stay in step both ways.
    const auto bind = [this](QLineEdit* edit, void (LoginController::*changed)(), QString (LoginController::*read)() const,
                             void (LoginController::*write)(const QString&)) {
        // textEdited fires for the user's typing but not for setText, so a value coming from the
        // controller is not sent back to it.
        connect(edit, &QLineEdit::textEdited, login, write);
        connect(login, changed, edit, [this, edit, read] {
            // Without this test each typed character would come back as a setText and move the
            // cursor to the end, even when typing in the middle of the text.
            if (edit->text() != (login->*read)())
                edit->setText((login->*read)());
        });
    };
    // No first value is copied: the controller's texts and the edit boxes both start empty.
    bind(account, &LoginController::accountChanged, &LoginController::account, &LoginController::setAccount);
    bind(code, &LoginController::codeChanged, &LoginController::code, &LoginController::setCode);
    bind(password, &LoginController::passwordChanged, &LoginController::password, &LoginController::setPassword);
    bind(confirm, &LoginController::confirmPasswordChanged, &LoginController::confirmPassword,
         &LoginController::setConfirmPassword);
    // The text signals are left out on purpose of this list, so typing does not redraw the whole
    // card. The first tick of a countdown changes two values and therefore renders twice, which is
    // harmless because render() only sets state from the controller.
    for (const auto signal : {&LoginController::dialogTypeChanged, &LoginController::showPasswordChanged,
                              &LoginController::showConfirmPasswordChanged, &LoginController::isAgreeChanged,
                              &LoginController::countdownChanged, &LoginController::isCountingChanged})
        connect(login, signal, this, &LoginDialog::render);
    // Needed for the texts that depend on the mode; the fixed labels are renewed by their own
    // followLanguage callbacks.
    connect(&Translations::instance(), &Translations::localeChanged, this, &LoginDialog::render);

    // Must come after all widgets are made: render() uses nearly every member pointer, and none of
    // them has a default value.
    render();
    DialogRegistry::add(this);
}

LoginDialog::~LoginDialog()
{
    DialogRegistry::remove(this);
    // Ends the controller's stay in the keeper, which would otherwise still count as open and make
    // showLogin return early. `login` must not be used after this; a coroutine still waiting finds
    // its QPointer null if the controller is gone.
    controllers->release();
}

QToolButton* LoginDialog::pictureButton(const QString& name, int side)
{
    auto* button = new QToolButton(panel);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoRaise(true);
    // Keeps the keyboard focus in the edit box when an eye or the tick is clicked, so the user can
    // go on typing.
    button->setFocusPolicy(Qt::NoFocus);
    button->setIconSize(QSize(side, side));
    // Leaves 2 pixels around the picture on each side: a 16 pixel eye gets a 20 by 20 button.
    button->setFixedSize(side + 4, side + 4);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    if (!name.isEmpty())
        button->setIcon(QIcon(Pictures::pixmap(name, QSize(side, side), 2.0)));
    return button;
}

QWidget* LoginDialog::field(const QString& name, QLineEdit*& edit, QWidget* trailing)
{
    auto* box = new QWidget(panel);
    // Matches the .loginField selector in the panel's style sheet, which gives the box its grey,
    // rounded background.
    box->setProperty("class", QStringLiteral("loginField"));
    box->setAttribute(Qt::WA_StyledBackground);
    box->setFixedHeight(40);
    auto* row = new QHBoxLayout(box);
    // The margin of 3 fits the code button: at 34 high in a box of 40 it has (40 - 34) / 2 = 3
    // above and below, and so the same gap on its right.
    row->setContentsMargins(14, 0, trailing ? 3 : 14, 0);
    edit = new QLineEdit(box);
    edit->setObjectName(name);
    row->addWidget(edit);
    if (trailing) {
        trailing->setParent(box);
        row->addWidget(trailing);
        // A picture button is smaller than the code button and gets a wider right margin of 12 in
        // place of the 3 set above.
        if (qobject_cast<QToolButton*>(trailing))
            row->setContentsMargins(14, 0, 12, 0);
    }
    return box;
}

// Everything that follows the controller's mode and flags.
void LoginDialog::render()
{
    // Reads the controller and writes only to widgets, so it can run at any time and any number of
    // times.
    const DialogType type = login->dialogType();
    const bool signIn = type == DialogType::LOGIN;
    const bool registering = type == DialogType::REGISTER;
    const bool forgetting = type == DialogType::FORGET_PASSWORD;
    // One word serves as both title and button label, so the reset mode shows "forgot_password" on
    // its button too.
    const QString name = translate(signIn ? "login" : registering ? "register" : "forgot_password");
    title->setText(name);
    submit->setLabel(name);

    offer->setVisible(!forgetting);
    // Login shows the tip alone; registering adds a larger "1G" that is the same in all languages.
    // The tips are escaped because the label reads HTML.
    offerText->setText(signIn ? QStringLiteral("<span style=\"color:%1; font-size:14px;\">%2</span>")
                                    .arg(orange, translate("login_tips").toHtmlEscaped())
                              : QStringLiteral("<span style=\"color:%1; font-size:14px;\">%2</span>"
                                               "<span style=\"color:%3; font-size:20px; font-weight:700;\">1G</span>")
                                    .arg(orange, translate("register_tips").toHtmlEscaped(), redOrange));

    // The same edit box serves all modes; outside login mode its hint asks for a phone number.
    account->setPlaceholderText(translate(signIn ? "hint_input_account" : "hint_input_phone"));
    code->setPlaceholderText(translate("hint_input_code"));
    codeRow->setVisible(!signIn);
    // After the first tick this reads "59s"; once isCounting is false again the translated label
    // returns.
    codeButton->setLabel(login->isCounting() ? QString::number(login->countdown()) + QLatin1Char('s')
                                             : translate("get_code"));
    password->setPlaceholderText(translate(forgetting ? "hint_set_password" : "hint_input_password"));
    password->setEchoMode(login->showPassword() ? QLineEdit::Normal : QLineEdit::Password);
    passwordEye->setIcon(QIcon(Pictures::pixmap(
        login->showPassword() ? QStringLiteral("images/password_show.webp") : QStringLiteral("images/password_not_show.webp"),
        QSize(16, 16), 2.0)));
    // Shown only for a reset, the one mode in which the controller compares the two passwords.
    confirmRow->setVisible(forgetting);
    confirm->setPlaceholderText(translate("hint_confirm_password"));
    confirm->setEchoMode(login->showConfirmPassword() ? QLineEdit::Normal : QLineEdit::Password);
    confirmEye->setIcon(QIcon(Pictures::pixmap(login->showConfirmPassword() ? QStringLiteral("images/password_show.webp")
                                                                             : QStringLiteral("images/password_not_show.webp"),
                                               QSize(16, 16), 2.0)));
    agreement->setVisible(registering);
    agreeTick->setIcon(QIcon(Pictures::pixmap(
        login->isAgree() ? QStringLiteral("images/dialog_choice.webp") : QStringLiteral("images/dialog_not_choice.webp"),
        QSize(14, 14), 2.0)));
    loginLinks->setVisible(signIn);
    backLink->setVisible(!signIn);
    // Comes last, because showing or hiding rows changes the height of the card that is to be
    // centred.
    recentre();
}

void LoginDialog::confirmByKeyboard()
{
    // Goes through the button and not straight to the controller, so Enter runs the same callback,
    // closing the dialog on success included.
    submit->press();
}

void LoginDialog::dismiss()
{
    close();
}

void LoginDialog::outsideClicked()
{
    if (closeOnOutsideClick)
        dismiss();
}

void WidgetLoginPresenter::showLogin(bool closeOnOutsideClick)
{
    // `host` is a QPointer and reads null once the window is destroyed. The second test keeps a
    // repeated request from opening another dialog over the first.
    if (!host || controllers->isOpen())
        return;
    // The constructor opens the controller, so from here on isOpen() is what turns further calls
    // away; no pointer to the dialog is kept.
    auto* dialog = new LoginDialog(closeOnOutsideClick, controllers, host);
    dialog->show();
    // Puts the dialog above the other widgets in the window.
    dialog->raise();
}
