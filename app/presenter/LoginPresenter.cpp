/*
 * Opens the login dialog through the installed presenter; without one it only logs.
 */
#include "LoginPresenter.h"

#include "base/log.h"

QCoro::Task<> gotoLogin()
{
    LoginPresenter* presenter = LoginPresenter::installed();
    if (!presenter) {
        log().error(QStringLiteral("no login dialog to open"));
        co_return;
    }
    presenter->showLogin(true);
}
