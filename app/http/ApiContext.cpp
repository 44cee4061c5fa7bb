/*
 * Finds the context anew at each call and spaces out network reports.
 */
#include "ApiContext.h"

ApiContext* ApiContext::installed()
{
    return installedSource ? installedSource() : nullptr;
}

bool ApiContext::takeNetworkReport(int withinMs)
{
    // A refused report does not restart the clock: with 2000 ms, failures at 0, 1500 and 2100 ms
    // report the first and third.
    if (lastNetworkReport.isValid() && lastNetworkReport.elapsed() < withinMs)
        return false;
    lastNetworkReport.start();
    return true;
}
