#include "analysis/LevelMeterComponent.h"
