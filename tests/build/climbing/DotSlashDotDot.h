// Refused by IncludeDirection.cmake: climbs out after a "./".
#include "./../player/AudioPlayerComponent.h"
