"""The end-to-end scenarios, by the name e2e.py takes on its command line, in groups: the window,
what is heard, the displays, gaps under load, and timing."""

from scenarios.displays import scenario_displays, scenario_seek
from scenarios.load import scenario_no_gaps, scenario_no_gaps_under_load
from scenarios.playback import (scenario_close_while_playing, scenario_end_of_file, scenario_filter_and_volume,
                                scenario_formats, scenario_over_full_scale, scenario_playback, scenario_rates,
                                scenario_surround)
from scenarios.timing import scenario_sink_sleeps, scenario_timing
from scenarios.window import scenario_keys_and_drop, scenario_layout, scenario_scale2, scenario_window_manager

SCENARIOS = {
    "keys-and-drop": scenario_keys_and_drop,
    "layout": scenario_layout,
    "playback": scenario_playback,
    "filter-volume": scenario_filter_and_volume,
    "displays": scenario_displays,
    "seek": scenario_seek,
    "end-of-file": scenario_end_of_file,
    "formats": scenario_formats,
    "rates": scenario_rates,
    "surround": scenario_surround,
    "close-while-playing": scenario_close_while_playing,
    "no-gaps": scenario_no_gaps,
    "no-gaps-under-load": scenario_no_gaps_under_load,
    "timing": scenario_timing,
    "sink-sleeps": scenario_sink_sleeps,
    "over-full-scale": scenario_over_full_scale,
    "window-manager": scenario_window_manager,
    "scale2": scenario_scale2,
}
