#pragma once

#include <QObject>

// The data-center IP list.
class DataCenterController : public QObject
{
    Q_OBJECT
};
