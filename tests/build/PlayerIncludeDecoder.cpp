// Must not compile: only formats/ links libmpg123, for its own .cpp files; the player
// links formats/ but sees none of what formats/ links privately.
#include <mpg123.h>
