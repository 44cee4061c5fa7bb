#pragma once

#include <QWidget>

class HomePage;
class ServiceRegistry;

// The root of the user interface: title, theme, language, the service and controller registrations,
// and the home page inside the toast layer.
class MyApp : public QWidget
{
    Q_OBJECT

public:
    static constexpr auto title = "NETVANE";

    explicit MyApp(ServiceRegistry& registry, QWidget* parent = nullptr);

    HomePage* homePage() const { return home; }

protected:
    bool event(QEvent* event) override;

private:
    HomePage* home;
};
