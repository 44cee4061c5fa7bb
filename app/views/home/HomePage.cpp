#include "HomePage.h"

#include "binding/ServiceRegistry.h"
#include "service/AccelerateService.h"
#include "service/UserService.h"

#include <QPainter>

HomePage::HomePage(QWidget* parent) : QWidget(parent)
{
    // The page's first build creates the services it shows: the session is restored (or ended) and the
    // connection service binds its libraries then.
    ServiceRegistry::instance().find<UserService>();
    ServiceRegistry::instance().find<AccelerateService>();
}

void HomePage::paintEvent(QPaintEvent*)
{
    // The window itself is transparent; the page is what the user sees of it.
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
}
