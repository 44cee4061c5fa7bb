/*
 * Declares the form widget that ties the controls for building a dynamic line to their controller
 * and to the connection service. The constructor takes both by reference, and separate private
 * methods cover each kind of controller data and the connect button. The look of that button comes
 * from a static function of connection state and line type.
 */
#pragma once

#include <QWidget>

class AppDropDownButton;
class FlowChart;
class QAbstractButton;
class QLabel;
class QLineEdit;

class AccelerateService;
class DynamicResidentController;

// The dynamic tab's card: the line builder's form over today's traffic chart. It keeps no data of its own:
// every control shows and writes the members of DynamicResidentController and follows its signals.
class DynamicResidentCard : public QWidget
{
    Q_OBJECT

public:
    DynamicResidentCard(DynamicResidentController& dynamicResident,
                        AccelerateService& accelerate,
                        QWidget* parent = nullptr);

    // The connect button's label and colour for a connection state and line type.
    struct ConnectLook
    {
        QString text;
        bool red;
    };
    // Static and returned by value, so a look can be worked out from the two arguments alone,
    // without building a card.
    static ConnectLook connectLookFor(bool connected, int lineType);

    // The accessors hand out plain pointers and pass on no ownership.
    AppDropDownButton* countryDropDown() const { return country; }
    AppDropDownButton* regionDropDown() const { return region; }
    AppDropDownButton* cityDropDown() const { return city; }
    AppDropDownButton* packageTypeDropDown() const { return packageType; }
    AppDropDownButton* accountDropDown() const { return account; }
    QAbstractButton* rotatingChoice() const { return rotating; }
    QAbstractButton* stickyChoice() const { return sticky; }
    QWidget* stepper() const { return stepperRow; }
    QAbstractButton* minusBox() const { return minus; }
    QAbstractButton* plusBox() const { return plus; }
    QLineEdit* minutesInput() const { return minutes; }
    QAbstractButton* connectButton() const { return connectAction; }
    FlowChart* chart() const { return flowChart; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Held by reference, so the controller and the service must both outlive the card.
    DynamicResidentController& dynamicResident;
    AccelerateService& accelerate;
    QWidget* sessionGroup();
    QWidget* stickyStepper();
    QWidget* chartArea();
    void showCountries();
    void showRegions();
    void showCities();
    void showPackageTypes();
    void showAccounts();
    void showSession();
    void showFlow();
    void rebuildConnectButton();

    // These five have no initialiser, unlike the pointers below, so the constructor must assign
    // them before a show method or an accessor reads them.
    AppDropDownButton* country;
    AppDropDownButton* region;
    AppDropDownButton* city;
    AppDropDownButton* packageType;
    AppDropDownButton* account;
    QAbstractButton* rotating = nullptr;
    QAbstractButton* sticky = nullptr;
    QWidget* stepperRow = nullptr;
    QAbstractButton* minus = nullptr;
    QAbstractButton* plus = nullptr;
    QLineEdit* minutes = nullptr;
    QWidget* connectSlot = nullptr;
    QAbstractButton* connectAction = nullptr;
    FlowChart* flowChart = nullptr;
};
