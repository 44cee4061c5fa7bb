#pragma once

#include <QWidget>

#include <optional>

class QLabel;
class QStackedWidget;
class QTabBar;

class AccelerateService;
class DynamicResidentController;
class ProxyListConfigController;
class StaticResidentController;

// The proxy list page: the dynamic and static tabs, each with its remaining-amount, IP and connect cards
// over the product's own card, and the connected badge over the tab of the connected kind.
class ProxyListConfigView : public QWidget
{
    Q_OBJECT

public:
    ProxyListConfigView(ProxyListConfigController& proxyListConfig,
                        DynamicResidentController& dynamicResident,
                        StaticResidentController& staticResident,
                        AccelerateService& accelerate,
                        QWidget* parent = nullptr);

    // The proxy value and the address text that the IP card of tab `kind` shows.
    struct ProxyShown
    {
        std::optional<QString> value;
        QString address;
    };
    static ProxyShown proxyShown(int kind, const std::optional<QString>& proxyIp,
                                 const std::optional<QString>& proxyAddress, int lineType);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ProxyListConfigController& proxyListConfig;
    DynamicResidentController& dynamicResident;
    StaticResidentController& staticResident;
    AccelerateService& accelerate;
    QWidget* tabBody(int kind);
    // The static tab's body, built once: after the first frame, or when its tab is chosen before that.
    void buildStaticBody();
    QWidget* remainingCard(int kind, QWidget* parent);
    QWidget* ipCard(int kind, QWidget* parent);
    QWidget* connectCard(int kind, QWidget* parent);
    void placeBadge();

    // A tab's width (more when its label needs it), and where the badge starts in it.
    static constexpr int tabWidth = 132;
    static constexpr int badgeInset = 100;

    QTabBar* tabs;
    QStackedWidget* bodies;
    QLabel* badge = nullptr;
    // The address tooltip shown now; at most one.
    QWidget* tooltipEntry = nullptr;
};
