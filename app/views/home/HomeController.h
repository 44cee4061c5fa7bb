#pragma once

#include <QObject>

// The home page's controller: the selected page and the carousel.
class HomeController : public QObject
{
    Q_OBJECT
};
