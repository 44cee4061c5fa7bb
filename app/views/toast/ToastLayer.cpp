#include "ToastLayer.h"

#include <QVBoxLayout>

ToastLayer::ToastLayer(QWidget* page, QWidget* parent) : QWidget(parent), content(page)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
}
