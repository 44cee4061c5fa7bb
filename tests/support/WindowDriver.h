#pragma once

#include "MainWindow.h"
#include "MyApp.h"
#include "ProgramFixture.h"
#include "Recorders.h"
#include "Settle.h"
#include "TaskWait.h"
#include "base/FirstFrame.h"
#include "platform/UrlLauncher.h"
#include "platform/VersionInfo.h"
#include "service/AccelerateService.h"
#include "views/dialog/MessageDialog.h"
#include "views/login/LoginController.h"
#include "views/login/LoginDialog.h"
#include "views/process_proxy/ProcessProxyController.h"
#include "views/process_proxy/ProcessProxyView.h"
#include "widget/AccProgress.h"
#include "widget/AppButton.h"
#include "widget/AppDropDownButton.h"
#include "widget/AppMenuFlyout.h"

#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

// Drives the program's real window as a person would: widgets found by object name, clicked and
// typed into with QTest. The end-to-end tests derive from it.
namespace testing
{

class WindowDriver : public QObject
{
protected:
    MyApp* root = nullptr;
    std::unique_ptr<MainWindow> window;

    // The real window over the program set up for the test, with the build's version, a browser
    // that only records, and a quick ring.
    void openWindow()
    {
        ServiceRegistry& registry = ServiceRegistry::instance();
        registry.putInstance<VersionInfo>(std::make_unique<BuildVersionInfo>());
        registry.putInstance<UrlLauncher>(std::make_unique<RecordingBrowser>());
        // As the program starts: requests and the proxy libraries wait for the window's first frame.
        FirstFrame::instance().hold();
        window = std::make_unique<MainWindow>();
        window->readyToShow();
        root = new MyApp(window.get());
        window->setRoot(root);
        QTRY_VERIFY(window->isVisible());
        QTRY_VERIFY(!FirstFrame::instance().isHeld());
        AccelerateService::to().connectProgress().progressCtrl().setDuration(100);
    }

    // On the per-application page: "listed applications only", confirmed in its dialog.
    void chooseListedApplicationsOnly()
    {
        QTest::mouseClick(find<QWidget>("tabProcessProxy"), Qt::LeftButton);
        QTest::mouseClick(root->findChild<ProcessProxyView*>()->typeMark(false), Qt::LeftButton);
        QTRY_VERIFY(root->findChild<MessageDialog*>());
        clickAppButton("dialogConfirm", root->findChild<MessageDialog*>());
        QTRY_VERIFY(!ProcessProxyController::to().proxyAll());
    }

    // Files dropped on the window; whether it took them.
    bool dropFiles(const QStringList& paths)
    {
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& path : paths)
            urls.append(QUrl::fromLocalFile(path));
        data.setUrls(urls);
        QDropEvent drop(QPointF(640, 400), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // Straight to the window's handler: outside a real drag, QApplication drops the event on its way.
        static_cast<QObject*>(window.get())->event(&drop);
        return drop.isAccepted();
    }

    void closeWindow()
    {
        window.reset();
        root = nullptr;
        tearDownProgram();
    }

    template <class T>
    T* find(const QString& name)
    {
        T* found = root->findChild<T*>(name);
        if (!found)
            qWarning("no widget named %s", qPrintable(name));
        return found;
    }

    void clickAppButton(const QString& name, QWidget* within = nullptr)
    {
        auto* button = (within ? within : root)->findChild<AppButton*>(name);
        QVERIFY2(button, qPrintable(name));
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Opens a drop-down and picks the entry with this text, as the pointer would.
    void choose(AppDropDownButton* box, const QString& entry)
    {
        QTRY_VERIFY(box->isEnabled() && box->entryCount() > 1);
        QTest::mouseClick(box, Qt::LeftButton);
        QTRY_VERIFY(box->openMenu());
        box->openMenu()->setSearchInput(entry);
        box->openMenu()->choose(0);
        QTRY_COMPARE(box->faceText(), entry);
    }

    // Where the connected badge sits from the tabs' left edge: 100 + 132 per tab.
    int badgeOffset() { return find<QLabel>("connectedBadge")->x() - find<QTabBar>("productTabs")->x(); }

    QString ringText(int kind) { return find<AccProgress>(QString("accProgress%1").arg(kind))->look().text; }

    // The state reached and the ring still (a press while it moves is dropped, as for a person), also after
    // the work that the state change queued has run.
    bool atRest(ConnectState state)
    {
        const auto still = [state] {
            return AccelerateService::to().connectState() == state && !AccelerateService::to().connectProgress().isAnimating();
        };
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            if (still()) {
                testing::settle();
                if (still())
                    return true;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        }
        return false;
    }

    void signIn()
    {
        QWidget* entry = find<QWidget>("accountEntry");
        QTest::mouseClick(entry, Qt::LeftButton);
        QTRY_VERIFY(root->findChild<LoginDialog*>());
        auto* dialog = root->findChild<LoginDialog*>();
        QTest::keyClicks(dialog->findChild<QLineEdit*>("loginAccount"), "13800138000");
        QTest::keyClicks(dialog->findChild<QLineEdit*>("loginPassword"), "netvane123");
        if (!dialog->controller().isAgree())
            dialog->findChild<QToolButton*>("loginAgree")->click();
        clickAppButton("loginSubmit", dialog);
        QTRY_COMPARE_WITH_TIMEOUT(find<QLabel>("accountText")->text(), QString("13800138000"), 20000);
        QTRY_VERIFY(!root->findChild<LoginDialog*>());
        QTRY_COMPARE_WITH_TIMEOUT(find<QLabel>("remainingValue0")->text(), QString("50.00"), 20000);
        // The rest of the page's data (the sub-accounts that a connect needs among them) is in too.
        testing::settle();
    }
};

} // namespace testing
