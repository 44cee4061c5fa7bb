#pragma once

#include "model/AccEntity.h"
#include "model/IpData.h"
#include "service/ConnectState.h"

#include <QList>
#include <QWidget>

#include <optional>

class AppButton;
class AppDropDownButton;
class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

class AccelerateService;
class StaticResidentController;

// The static tab's card: the filter row over the table of bought static-residential IPs, each row with
// the button that connects or disconnects it.
class StaticResidentCard : public QWidget
{
    Q_OBJECT

public:
    StaticResidentCard(StaticResidentController& staticResident,
                       AccelerateService& accelerate,
                       QWidget* parent = nullptr);

    // The line a row stands for; none when the row lacks its address, port, account or password, so that
    // it cannot be connected.
    static std::optional<AccEntity> rowEntity(const IpData& row);
    // The three copyable cells: "ip:port", "account | password" and the place, "--" for what is missing.
    static QStringList rowTexts(const IpData& row);

    enum class RowAction
    {
        connecting,   // "连接中...", does nothing
        closing,      // "断开中...", does nothing
        disconnect,   // red "断开连接"
        connect,      // "连接代理"
        unavailable,  // "连接代理" greyed, does nothing: the row lacks what a line needs
    };
    static RowAction rowActionFor(const std::optional<AccEntity>& row, const std::optional<AccEntity>& current,
                                  ConnectState state);
    static QString rowActionText(RowAction action);

    AppDropDownButton* countryDropDown() const { return country; }
    QLineEdit* ipInput() const { return searchIp; }
    AppDropDownButton* ipTypeDropDown() const { return ipType; }
    AppButton* resetButton() const { return reset; }
    AppButton* queryButton() const { return query; }
    AppButton* refreshButton() const { return refresh; }
    // The table's rows as shown: one widget per IP, or the empty line.
    int rowCount() const { return static_cast<int>(rows.size()); }
    QWidget* row(int index) const { return rows.at(index).widget; }
    AppButton* rowButton(int index) const { return rows.at(index).button; }
    QWidget* emptyLine() const { return empty; }

private:
    StaticResidentController& staticResident;
    AccelerateService& accelerate;
    struct Row
    {
        QWidget* widget;
        QWidget* slot;
        AppButton* button;
        std::optional<AccEntity> entity;
        RowAction shown;
    };

    QWidget* filterRow();
    QWidget* headerRow();
    QWidget* emptyState();
    void showCountries();
    void showIpType();
    void showSearchIp();
    void rebuildTable();
    void rebuildRowButtons();
    void placeRowButton(Row& row);

    AppDropDownButton* country = nullptr;
    QLineEdit* searchIp = nullptr;
    AppDropDownButton* ipType = nullptr;
    AppButton* reset = nullptr;
    AppButton* query = nullptr;
    AppButton* refresh = nullptr;
    QWidget* tableBody = nullptr;
    QVBoxLayout* tableRows = nullptr;
    QWidget* empty = nullptr;
    QList<Row> rows;
};
