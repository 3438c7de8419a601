#include "analysis/SpectrumComponent.h"
