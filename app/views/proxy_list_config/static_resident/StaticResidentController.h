#pragma once

#include <QObject>

// The static-residential IP list.
class StaticResidentController : public QObject
{
    Q_OBJECT
};
