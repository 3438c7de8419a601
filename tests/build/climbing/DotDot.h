// Refused by IncludeDirection.cmake: climbs straight out of the folder.
#include "../player/AudioPlayerComponent.h"
