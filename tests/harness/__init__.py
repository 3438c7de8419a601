"""The harness that runs the real Ardavel for the end-to-end scenarios (tests/e2e), the soak
(tests/soak) and the whole-program measurements (scripts/bench-compare, scripts/callback-timing).
Run it under scripts/with-desktop with Debian's python (/usr/bin/python3), with tests/ on the
module path:

- common: progress notes, failures, helper commands, polling;
- layout: the panel's rectangles, from the table the build writes from layout/PanelLayout.h;
- x11: windows, pixels and pointer events on the X display (xdotool, libX11 and libXtst);
- recording: the sound server's sink recorded, and what the server tells;
- reference: independent arithmetic (numpy/scipy) and recordings judged against it;
- app: one Ardavel started, driven like a person does, and ended;
- measure: what it costs (/proc) and when things happen;
- scenario: a scenario's files, program and recorders, and the command line that runs one."""
