#pragma once

namespace pxcore
{

// Capabilities of the calling thread (Linux; elsewhere nobody has any). Capabilities are per
// thread: a thread started later inherits the state of the thread that started it.
bool hasEffectiveCapability(int capability);
bool hasPermittedCapability(int capability);
// Takes the capability out of the effective set, and out of the permitted set too when asked, so
// that it cannot come back.
void lowerCapability(int capability, bool alsoPermitted);

// Holds a permitted capability in the effective set while it lives, then puts back what was there.
class RaisedCapability
{
public:
    explicit RaisedCapability(int capability);
    ~RaisedCapability();
    RaisedCapability(const RaisedCapability&) = delete;
    RaisedCapability& operator=(const RaisedCapability&) = delete;

private:
    int capability;
    bool raised = false;
};

} // namespace pxcore
