#!/usr/bin/python3
"""End-to-end scenarios: the real program under X and a sound server (PipeWire or PulseAudio), driven
the way a person uses it.

Each scenario starts its own Ardavel, clicks, types and drags with xdotool, picks files in the
native dialog, records what the sound card plays (the null sink's monitor) and reads pixels from
screenshots. Expected figures come from independent arithmetic (numpy/scipy,
tests/harness/reference.py), never from the program. The scenarios are in tests/e2e/scenarios/,
the harness that drives the program in tests/harness/. Run under scripts/with-desktop, with
Debian's python (/usr/bin/python3):

    scripts/with-desktop /usr/bin/python3 tests/e2e/e2e.py playback \\
        --app build/check/Ardavel_artefacts/Check/Ardavel --close-tool build/check/tests/close_window
"""

import os
import sys

# The harness (tests/harness) and the scenarios beside this file.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness.scenario import main  # noqa: E402
from scenarios import SCENARIOS  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(SCENARIOS, description=__doc__))
