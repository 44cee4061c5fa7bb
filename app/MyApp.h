#pragma once

#include "views/home/HomePage.h"

#include <QWidget>

// The root of the user interface: title, theme, language, the service and controller registrations,
// and the home page inside the toast layer.
class MyApp : public QWidget
{
    Q_OBJECT

public:
    static constexpr auto title = "NETVANE";

    explicit MyApp(QWidget* parent = nullptr);

    HomePage* homePage() const { return home; }

    // The registry's services and controllers that the home page shows, made in the order it first needs
    // them (the session, the home controller, the per-application list, the connection, the proxy list
    // page and its two products).
    static HomePage::Services homeServices();

protected:
    bool event(QEvent* event) override;

private:
    HomePage* home;
};
