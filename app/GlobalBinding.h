#pragma once

#include "views/login/LoginController.h"

#include <memory>

class ServiceRegistry;

// The one place that knows every layer: it registers the program's services and page controllers, gives
// each what it uses, and connects what the lower layers publish to whoever above them acts on it.
class GlobalBinding
{
public:
    // The services and page controllers, registered lazily: nothing is created here; each is created at
    // its first lookup, with what it uses given and its connections to the others made as it is created.
    // The static facilities are installed first (see `facilities`).
    static void dependencies(ServiceRegistry& registry);
    // The HTTP client's context: the session's token, a rejected session ended (and the login dialog
    // opened) unless a dialog is open, failures shown in a warning toast.
    static void httpContext(ServiceRegistry& registry);
    // Where the lower layers' static facilities find what they use (dialogs, toasts, the login dialog, the
    // browser, the plug-in registrar, the application-support folder, the web-site origin, the update
    // check's and the application list's collaborators): each is looked up in the registry at its use, so
    // that one put in place later (a test's fake) is the one used. Creates nothing.
    static void facilities();
    // This platform's version information, application-support directory and web-page launcher, made at
    // their first lookup. Types already registered (a test's fakes) are kept.
    static void platform(ServiceRegistry& registry);
    // The HTTP client before the first request: the deployment settings' origin and extra CA, the
    // 15-second time-outs.
    static void configureApiClient(ServiceRegistry& registry);
    // What a login dialog's controller uses.
    static LoginController::Sources loginSources();
    // Where the open login dialog's controller is kept: in the registry, while the dialog is open.
    static std::shared_ptr<LoginControllers> loginControllers();
};
