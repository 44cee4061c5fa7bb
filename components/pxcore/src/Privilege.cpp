#include "Privilege.h"

#include <cstdint>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace pxcore
{

#if defined(__linux__)
namespace
{

struct Sets
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool read(Sets& sets)
{
    return syscall(SYS_capget, &sets.header, sets.data) == 0;
}

bool write(Sets& sets)
{
    return syscall(SYS_capset, &sets.header, sets.data) == 0;
}

uint32_t bit(int capability)
{
    return 1u << (capability % 32);
}

} // namespace

bool hasEffectiveCapability(int capability)
{
    Sets sets;
    return capability >= 0 && capability < 64 && read(sets) &&
           (sets.data[capability / 32].effective & bit(capability)) != 0;
}

bool hasPermittedCapability(int capability)
{
    Sets sets;
    return capability >= 0 && capability < 64 && read(sets) &&
           (sets.data[capability / 32].permitted & bit(capability)) != 0;
}

void lowerCapability(int capability, bool alsoPermitted)
{
    Sets sets;
    if (capability < 0 || capability >= 64 || !read(sets))
        return;
    sets.data[capability / 32].effective &= ~bit(capability);
    if (alsoPermitted) {
        sets.data[capability / 32].permitted &= ~bit(capability);
        sets.data[capability / 32].inheritable &= ~bit(capability);
    }
    write(sets);
}

RaisedCapability::RaisedCapability(int capability) : capability(capability)
{
    Sets sets;
    if (capability < 0 || capability >= 64 || !read(sets))
        return;
    auto& data = sets.data[capability / 32];
    if ((data.effective & bit(capability)) || !(data.permitted & bit(capability)))
        return;
    data.effective |= bit(capability);
    raised = write(sets);
}

RaisedCapability::~RaisedCapability()
{
    if (raised)
        lowerCapability(capability, false);
}

#else
bool hasEffectiveCapability(int)
{
    return false;
}

bool hasPermittedCapability(int)
{
    return false;
}

void lowerCapability(int, bool) {}

RaisedCapability::RaisedCapability(int capability) : capability(capability) {}

RaisedCapability::~RaisedCapability() = default;
#endif

} // namespace pxcore
