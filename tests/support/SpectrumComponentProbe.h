#pragma once

#include "analysis/SpectrumComponent.h"

// Reaches the component's private state: the hand-off, the bands, the timer step and the frame.
struct SpectrumComponentProbe
{
    static const float* fifo (const SpectrumComponent& s) { return s.fifo; }
    static const float* fftData (const SpectrumComponent& s) { return s.fftData; }
    static int fifoIndex (const SpectrumComponent& s) { return s.fifoIndex; }
    static void setFifoIndex (SpectrumComponent& s, int index) { s.fifoIndex = index; }
    static bool blockReady (const SpectrumComponent& s) { return s.blockReady.load(); }
    static void setBlockReady (SpectrumComponent& s, bool ready) { s.blockReady.store (ready); }
    static SpectrumComponent::Band& band (SpectrumComponent& s, int k) { return s.bands[k]; }
    static void tick (SpectrumComponent& s) { s.timerCallback(); }

    /** What the window's return after a hide tells it. */
    static void windowShown (SpectrumComponent& s, int ticksMissed) { s.windowShown (ticksMissed); }

    /** Empties the FIFO, the hand-off and the queue of gathered windows (no device running). */
    static void forgetGathered (SpectrumComponent& s)
    {
        s.fifoIndex = 0;
        s.blockReady.store (false);
        s.gathered->clear();
    }
    static bool timerRunning (const SpectrumComponent& s) { return s.isTimerRunning(); }
    static int timerInterval (const SpectrumComponent& s) { return s.getTimerInterval(); }

    /** One frame, as a tick while the spectrum is showing runs it. */
    static void frame (SpectrumComponent& s) { s.showNextFrame(); }
    static int frameLevel (const SpectrumComponent& s, int k) { return s.frameLevels[k]; }

    /** Every band at this level, current and target alike, and one frame run so that draws show it. */
    static void setAllLevels (SpectrumComponent& s, float level)
    {
        for (auto& b : s.bands)
            b.smoother.setCurrentAndTargetValue (level);

        frame (s);
    }
};
