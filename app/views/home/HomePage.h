#pragma once

#include <QWidget>

#include <functional>
#include <optional>

class AccelerateService;
class ApiClient;
class DynamicResidentController;
class HomeController;
class NavEntry;
class ProcessProxyController;
class ProxyListConfigController;
class QFrame;
class QLabel;
class QStackedWidget;
class StaticResidentController;
class UserService;

// The program's only page: the top bar (logo, drag area, account entry with the user menu, minimise,
// close), the left pane (page entries, web pages, carousel, site link, version), the content area with
// both pages, and the restricted-region warning.
class HomePage : public QWidget
{
    Q_OBJECT

public:
    // What the page and the pages in it show and act on: the program's top gives them as it builds the
    // window, made in this order (the order in which the page first needs them).
    struct Services
    {
        UserService& user;
        HomeController& home;
        ProcessProxyController& processProxy;
        AccelerateService& accelerate;
        ProxyListConfigController& proxyListConfig;
        DynamicResidentController& dynamicResident;
        StaticResidentController& staticResident;
        ApiClient& api;
        // The running program's version text; none while it is not known.
        std::function<std::optional<QString>()> version;
    };

    explicit HomePage(const Services& given, QWidget* parent = nullptr);
    ~HomePage() override;

    QString appVersion() const { return version; }
    bool isUserFlyoutOpen() const { return userFlyoutOpen; }
    // The user menu under the account entry (what a click on the account name does).
    void openUserMenu();
    // Asks "确定退出NETVANE吗" and closes the window on confirm: the close button, and every other way
    // of closing the window (the main window holds those back and asks through this).
    void closeWindow();

signals:
    // The quit was confirmed: the window closes without asking again. With nobody following this (the
    // page outside the program's window), the page's window is closed.
    void quitConfirmed();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* topBar();
    QWidget* leftPane();
    void showAccount();
    // The per-application page, built once: after the first frame, or when it is chosen before that.
    void buildProcessProxyPage();

    Services services;
    QString version = QStringLiteral("unknown");
    bool userFlyoutOpen = false;
    QWidget* dragArea = nullptr;
    QPoint dragOffset;
    QLabel* accountEntry = nullptr;
    QLabel* accountArrow = nullptr;
    QWidget* accountBox = nullptr;
    QLabel* siteLink = nullptr;
    QList<NavEntry*> tabEntries;
    QStackedWidget* pages = nullptr;
    QWidget* warning = nullptr;
    QLabel* versionLabel = nullptr;
};
