/*
 * Makes the shared drop reporter at the first request and hands back that same instance
 * afterwards.
 */
#include "FileSources.h"

#include "binding/ServiceRegistry.h"

FileDrops& FileDrops::to()
{
    ServiceRegistry& registry = ServiceRegistry::instance();
    if (!registry.isRegistered<FileDrops>())
        registry.putInstance(std::make_unique<FileDrops>());
    return registry.find<FileDrops>();
}
