#pragma once

#include <QWidget>

class NavEntry;
class QFrame;
class QLabel;
class QStackedWidget;

// The program's only page: the top bar (logo, drag area, account entry with the user menu, minimise,
// close), the left pane (page entries, web pages, carousel, site link, version), the content area with
// both pages, and the restricted-region warning.
class HomePage : public QWidget
{
    Q_OBJECT

public:
    explicit HomePage(QWidget* parent = nullptr);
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
