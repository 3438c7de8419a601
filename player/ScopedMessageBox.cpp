#include "player/ScopedMessageBox.h"
