#include "device/RealtimeKit.h"

bool RealtimeKit::makeRealtime (int, int)
{
    return false;
}
