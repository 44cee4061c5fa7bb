#pragma once

#include <QWidget>

class HomePage;

// The root of the user interface: title, theme, language, the service and controller registrations,
// and the home page inside the toast layer.
class MyApp : public QWidget
{
    Q_OBJECT

public:
    static constexpr auto title = "NETVANE";

    explicit MyApp(QWidget* parent = nullptr);

    HomePage* homePage() const { return home; }

protected:
    bool event(QEvent* event) override;

private:
    HomePage* home;
};
