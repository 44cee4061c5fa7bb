#pragma once

class ServiceRegistry;

// The one place that knows every layer: it registers the program's services and page controllers and
// connects what the lower layers publish to whoever above them acts on it.
class GlobalBinding
{
public:
    // The services and page controllers, registered lazily: nothing is created here; each is created at
    // its first lookup, with its connections to the others made as it is created.
    static void dependencies(ServiceRegistry& registry);
    // The HTTP client's context: the session's token, a rejected session ended (and the login dialog
    // opened) unless a dialog is open, failures shown in a warning toast.
    static void httpContext(ServiceRegistry& registry);
};
