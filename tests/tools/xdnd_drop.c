/* Drops files on a window the way a file manager does, through the X drag-and-drop protocol
   (XDND): XdndEnter, XdndPosition, XdndDrop, then the file list handed over as text/uri-list
   when the target asks for the selection, until it sends XdndFinished.
   Usage: xdnd_drop WINDOW_ID X Y PATH...   (X, Y inside the window; absolute paths)

   Prints what the target answered (its status and whether it finished) and exits 0 once the
   drop has finished, 1 when the target never takes part. The version spoken is the lower of
   ours (5) and the one the target advertises, as file managers do. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

enum
{
    ourVersion = 5,
    timeoutMs = 5000
};

static Display* display;
static Atom xdndAware, xdndEnter, xdndPosition, xdndStatus, xdndDrop, xdndFinished, xdndSelection,
    xdndActionCopy, uriList;

static void sendMessage (Window target, Atom type, long l0, long l1, long l2, long l3, long l4)
{
    XEvent event;
    memset (&event, 0, sizeof (event));
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = l0;
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent (display, target, False, NoEventMask, &event);
    XFlush (display);
}

static long millisecondsSince (const struct timespec* start)
{
    struct timespec now;
    clock_gettime (CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start->tv_sec) * 1000 + (now.tv_nsec - start->tv_nsec) / 1000000;
}

/* Waits for the next event, up to the time left; 0 when none came. */
static int nextEvent (XEvent* event, const struct timespec* start)
{
    while (! XPending (display))
    {
        const long left = timeoutMs - millisecondsSince (start);

        if (left <= 0)
            return 0;

        fd_set fds;
        FD_ZERO (&fds);
        FD_SET (ConnectionNumber (display), &fds);
        struct timeval tv = { left / 1000, (left % 1000) * 1000 };
        select (ConnectionNumber (display) + 1, &fds, NULL, NULL, &tv);
    }

    XNextEvent (display, event);
    return 1;
}

int main (int argc, char** argv)
{
    if (argc < 5)
    {
        fprintf (stderr, "usage: %s WINDOW_ID X Y PATH...\n", argv[0]);
        return 2;
    }

    display = XOpenDisplay (NULL);

    if (display == NULL)
    {
        fprintf (stderr, "cannot open display\n");
        return 1;
    }

    const Window target = (Window) strtoul (argv[1], NULL, 0);
    const int x = atoi (argv[2]), y = atoi (argv[3]);

    xdndAware = XInternAtom (display, "XdndAware", False);
    xdndEnter = XInternAtom (display, "XdndEnter", False);
    xdndPosition = XInternAtom (display, "XdndPosition", False);
    xdndStatus = XInternAtom (display, "XdndStatus", False);
    xdndDrop = XInternAtom (display, "XdndDrop", False);
    xdndFinished = XInternAtom (display, "XdndFinished", False);
    xdndSelection = XInternAtom (display, "XdndSelection", False);
    xdndActionCopy = XInternAtom (display, "XdndActionCopy", False);
    uriList = XInternAtom (display, "text/uri-list", False);

    /* The list handed over: one file: URI per line, each ended by CR LF, with every byte but
       the unreserved ones and '/' percent-encoded, as file managers write them. */
    size_t listSize = 1;

    for (int i = 4; i < argc; ++i)
        listSize += strlen ("file://") + 3 * strlen (argv[i]) + 2;

    char* list = calloc (listSize, 1);
    char* end = list;

    for (int i = 4; i < argc; ++i)
    {
        end += sprintf (end, "file://");

        for (const unsigned char* c = (const unsigned char*) argv[i]; *c != 0; ++c)
        {
            if (isalnum (*c) || strchr ("-._~/", *c) != NULL)
                *end++ = (char) *c;
            else
                end += sprintf (end, "%%%02X", *c);
        }

        end += sprintf (end, "\r\n");
    }

    /* Which version the target speaks. */
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = NULL;
    long version = 0;

    if (XGetWindowProperty (display, target, xdndAware, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) == Success
        && data != NULL && count == 1)
        version = (long) *(unsigned long*) data;

    if (data != NULL)
        XFree (data);

    if (version == 0)
    {
        printf ("the window is not XdndAware\n");
        return 1;
    }

    if (version > ourVersion)
        version = ourVersion;

    const Window source = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner (display, xdndSelection, source, CurrentTime);

    int rootX = 0, rootY = 0;
    Window child;
    XTranslateCoordinates (display, target, DefaultRootWindow (display), x, y, &rootX, &rootY, &child);

    sendMessage (target, xdndEnter, (long) source, version << 24, (long) uriList, None, None);
    sendMessage (target, xdndPosition, (long) source, 0, (rootX << 16) | rootY, CurrentTime, (long) xdndActionCopy);

    struct timespec start;
    clock_gettime (CLOCK_MONOTONIC, &start);
    int status = -1, finished = 0, delivered = 0;
    XEvent event;

    while (! finished && nextEvent (&event, &start))
    {
        if (event.type == ClientMessage && event.xclient.message_type == xdndStatus && status < 0)
        {
            status = (event.xclient.data.l[1] & 1) != 0;
            sendMessage (target, xdndDrop, (long) source, 0, CurrentTime, 0, 0);
        }
        else if (event.type == ClientMessage && event.xclient.message_type == xdndFinished)
        {
            finished = 1;
        }
        else if (event.type == SelectionRequest && event.xselectionrequest.selection == xdndSelection)
        {
            XSelectionRequestEvent* request = &event.xselectionrequest;
            XEvent reply;
            memset (&reply, 0, sizeof (reply));
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = request->requestor;
            reply.xselection.selection = request->selection;
            reply.xselection.target = request->target;
            reply.xselection.time = request->time;
            reply.xselection.property = None;

            if (request->target == uriList && request->property != None)
            {
                XChangeProperty (display, request->requestor, request->property, uriList, 8, PropModeReplace,
                                 (const unsigned char*) list, (int) strlen (list));
                reply.xselection.property = request->property;
                delivered = 1;
            }

            XSendEvent (display, request->requestor, False, NoEventMask, &reply);
            XFlush (display);
        }
    }

    printf ("version %ld, status %s, list %s, %s\n", version,
            status < 0 ? "none" : (status ? "accept" : "refuse"),
            delivered ? "delivered" : "not asked for",
            finished ? "finished" : "not finished");

    free (list);
    XDestroyWindow (display, source);
    XCloseDisplay (display);
    return finished ? 0 : 1;
}
