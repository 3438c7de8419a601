// Must not compile: GLib is files/' own (names and URIs) and desktop/'s (text on the bus); the
// player names files only through files/.
#include <glib.h>
