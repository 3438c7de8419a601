#include "player/AudioThumbnailComponent.h"
