// Must not compile: only desktop/ links sdbus-c++; the player is served by it and sees none of it.
#include <sdbus-c++/sdbus-c++.h>
