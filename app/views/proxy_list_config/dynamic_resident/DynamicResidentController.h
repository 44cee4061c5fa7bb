#pragma once

#include <QObject>

// The dynamic-residential line builder.
class DynamicResidentController : public QObject
{
    Q_OBJECT
};
