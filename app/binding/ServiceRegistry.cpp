/*
 * Keeps the type-independent half of the registry, where the header's templates hand over once a
 * type has become a key. Entries own the instances, while two lists remember the order of
 * registration and of creation. A third list holds the types whose factories are running now.
 */
#include "ServiceRegistry.h"

#include <algorithm>

ServiceRegistry& ServiceRegistry::instance()
{
    static ServiceRegistry registry;
    return registry;
}

void ServiceRegistry::reset()
{
    // Newest first: a service may use an older one while it goes.
    while (!creationOrder.empty()) {
        // The list is read anew on each round, so a lazily registered type that a destructor
        // brings back to life is destroyed too.
        const std::type_index key = creationOrder.back();
        creationOrder.pop_back();
        auto found = entries.find(key);
        if (found != entries.end())
            found->second.instance.reset();
    }
    entries.clear();
    registrationOrder.clear();
}

bool ServiceRegistry::forget(const std::type_index& key)
{
    const auto found = entries.find(key);
    if (found == entries.end())
        return false;
    // Out of the tables first, so that whatever the instance's destructor looks up sees it gone.
    const std::shared_ptr<void> instance = std::move(found->second.instance);
    entries.erase(found);
    registrationOrder.erase(std::find(registrationOrder.begin(), registrationOrder.end(), key));
    creationOrder.erase(std::remove(creationOrder.begin(), creationOrder.end(), key), creationOrder.end());
    return true;
}

void ServiceRegistry::unregistered(const std::type_index& key)
{
    qFatal("ServiceRegistry: %s was looked up but never registered", key.name());
}

// If A's constructor looks up B and B's looks up A, the list holds A and B when A comes again, and
// the program stops instead of recursing without end. The key leaves before onInit runs, so start
// steps may look each other up.
void ServiceRegistry::enterCreation(const std::type_index& key)
{
    if (std::find(creating.begin(), creating.end(), key) != creating.end())
        qFatal("ServiceRegistry: %s needs itself while it is being created", key.name());
    creating.push_back(key);
}

void ServiceRegistry::leaveCreation(const std::type_index& key)
{
    creating.erase(std::find(creating.begin(), creating.end(), key));
}
