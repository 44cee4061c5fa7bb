#pragma once

class ServiceRegistry;

// The program's services and page controllers, registered lazily: nothing is created here; each is
// created at its first lookup.
class GlobalBinding
{
public:
    static void dependencies(ServiceRegistry& registry);
};
