// Refused by IncludeDirection.cmake: climbs back out of a folder it named, into another.
#include <formats/../player/AudioPlayerComponent.h>
