/*
 * Finds the shared instance in the service registry by its type.
 */
#include "DataCenterController.h"

#include "binding/ServiceRegistry.h"

DataCenterController& DataCenterController::to()
{
    return ServiceRegistry::instance().find<DataCenterController>();
}
