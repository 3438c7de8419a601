/* Asks a top-level window to close the way a window manager does when its close
   button is clicked: a WM_DELETE_WINDOW client message. Usage: close_window WINDOW_ID

   Without a window manager the protocol atoms may not exist yet, and a program that
   only looks them up at start-up then never recognises the message:
   `close_window --prepare` creates them (the X server must run with -noreset). */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf (stderr, "usage: %s WINDOW_ID | --prepare\n", argv[0]);
        return 2;
    }

    Display* display = XOpenDisplay (NULL);

    if (display == NULL)
    {
        fprintf (stderr, "cannot open display\n");
        return 1;
    }

    if (strcmp (argv[1], "--prepare") == 0)
    {
        XInternAtom (display, "WM_PROTOCOLS", False);
        XInternAtom (display, "WM_DELETE_WINDOW", False);
        XCloseDisplay (display);
        return 0;
    }

    Window window = (Window) strtoul (argv[1], NULL, 0);
    XEvent event;
    memset (&event, 0, sizeof (event));
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;

    Status ok = XSendEvent (display, window, False, NoEventMask, &event);
    XFlush (display);
    XCloseDisplay (display);
    return ok ? 0 : 1;
}
