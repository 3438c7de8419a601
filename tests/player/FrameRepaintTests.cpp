#include "layout/PanelLayout.h"
#include "support/ImageComparison.h"
#include "support/RecordingPeer.h"
#include "support/SpectrumComponentProbe.h"
#include "support/TestSupport.h"

#include "app/MainComponent.h"

#include <gtest/gtest.h>

#include <cmath>

// Each 40 ms tick repaints only what moved: a bar or meter between its old top and its new one
// (the bars' strips in one rectangle for each nine bars), the play-head's old and new columns. These tests play a recorded sequence through the displays
// in a window whose peer keeps the repaint requests, paint each frame the way the desktop's peer
// does (only the dirty areas, into a back buffer that keeps the rest), and compare every frame
// with the whole window painted afresh.

struct AudioThumbnailComponentProbe
{
    static void tick (AudioThumbnailComponent& view) { view.timerCallback(); }
};

namespace
{
    using Probe = SpectrumComponentProbe;

    constexpr double sampleRate = 44100.0;
    constexpr int frameSamples = 1764; // 40 ms
    constexpr int blockSamples = 441;

    /** Six seconds that put every display through its range: a chord with a tremolo, a sweep
        over the bands, a burst above full scale (bars above the field, meters full), silence,
        then noise in bursts of falling loudness. The right channel is the left at half level. */
    juce::AudioBuffer<float> recordedSequence()
    {
        constexpr auto twoPi = juce::MathConstants<double>::twoPi;
        const auto length = (int) (6.0 * sampleRate);
        juce::AudioBuffer<float> sound (2, length);
        juce::Random random (1234);
        double sweepPhase = 0.0;

        for (int i = 0; i < length; ++i)
        {
            const auto t = i / sampleRate;
            double s = 0.0;

            if (t < 1.5)
                s = (0.2 * std::sin (twoPi * 220.0 * t) + 0.15 * std::sin (twoPi * 330.0 * t) + 0.1 * std::sin (twoPi * 1760.0 * t))
                    * (0.6 + 0.4 * std::sin (twoPi * 4.0 * t));
            else if (t < 2.5)
                s = 0.5 * std::sin (sweepPhase += twoPi * 30.0 * std::pow (600.0, t - 1.5) / sampleRate);
            else if (t < 3.0)
                s = 1.6 * std::sin (twoPi * 1000.0 * t) + 0.4 * std::sin (twoPi * 3000.0 * t);
            else if (t >= 3.5)
                s = (random.nextDouble() * 2.0 - 1.0) * std::pow (0.5, std::floor ((t - 3.5) * 4.0)) * std::fmod (t * 4.0, 1.0);

            sound.setSample (0, i, (float) s);
            sound.setSample (1, i, (float) (0.5 * s));
        }

        return sound;
    }

    juce::File writeWav (const juce::AudioBuffer<float>& sound)
    {
        return testsupport::writeWav (testsupport::scratchDir().getChildFile ("recorded-sequence.wav"), sound, sampleRate, 32);
    }

    int changedPixelsIn (const juce::Image& before, const juce::Image& after, juce::Rectangle<int> area)
    {
        int changed = 0;
        area = area.getIntersection (before.getBounds());

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                changed += before.getPixelAt (x, y) != after.getPixelAt (x, y) ? 1 : 0;

        return changed;
    }

    /** The whole window as a player shows it, on a peer that records, with the device closed so
        that only the frames here move the displays. */
    struct Stage
    {
        Stage()
        {
            content.audioPlayer.deviceManager.closeAudioDevice();

            // What the device handed the spectrum before it closed is forgotten: a block of it
            // waiting in the FIFO would be handed over in place of the test's first.
            Probe::forgetGathered (content.audioPlayer.chain->spectrum);
            window.setBounds (0, 0, PanelLayout::width, PanelLayout::height);
            window.addAndMakeVisible (content);
            content.setBounds (window.getLocalBounds());
        }

        ~Stage()
        {
            panel.thumbnailComponent.setTransportSource (nullptr);
            window.removeFromDesktop();
        }

        /** The screen as the peer's dirty-area painting leaves it. */
        juce::RectangleList<int> paintFrame() { return peer->paintDirtyAreas (screen); }

        /** The window painted whole, afresh. */
        juce::Image paintWhole()
        {
            juce::Image image (juce::Image::ARGB, PanelLayout::width, PanelLayout::height, true);
            juce::Graphics g (image);
            window.paintEntireComponent (g, true);
            return image;
        }

        /** Hands the chain's displays one block, as the chain does after its filter and gain. */
        void feed (const juce::AudioBuffer<float>& sound, int start, int count)
        {
            juce::AudioBuffer<float> block (2, count);

            for (int ch = 0; ch < 2; ++ch)
                if (start < sound.getNumSamples())
                    block.copyFrom (ch, 0, sound, ch, start, juce::jmin (count, sound.getNumSamples() - start));
                else
                    block.clear (ch, 0, count);

            panel.chain->showBlock (juce::AudioSourceChannelInfo (block));
        }

        /** Every display's timer step, as the 40 ms timers run them. */
        void tick()
        {
            auto& chain = *panel.chain;
            Probe::tick (chain.spectrum);

            for (auto* meter : { &chain.rmsMeterLeft, &chain.peakMeterLeft, &chain.peakMeterRight, &chain.rmsMeterRight })
                meter->timerCallback();

            AudioThumbnailComponentProbe::tick (panel.thumbnailComponent);
        }

        MainComponent content;
        AudioPlayerComponent& panel = content.audioPlayer;
        testsupport::RecordingWindow window;
        testsupport::RecordingPeer* peer = &window.show();
        juce::Image screen { juce::Image::ARGB, PanelLayout::width, PanelLayout::height, true };
    };
}

TEST (FrameRepaint, EveryFrameMatchesAFullRepaintAndRepaintsOnlyWhatChanged)
{
    const auto sound = recordedSequence();
    const auto file = writeWav (sound);

    Stage stage;
    auto& panel = stage.panel;
    auto& chain = *panel.chain;

    // The first frame paints the whole window and adopts the displays.
    stage.paintFrame();
    ASSERT_TRUE (chain.spectrum.isShowing());
    chain.prepareToPlay (blockSamples, sampleRate);

    // The waveform of the file the sequence comes from, and a transport that follows it.
    panel.thumbnailComponent.setFileURL (juce::URL (file));
    ASSERT_TRUE (testsupport::runUntil ([&] { return panel.thumbnailComponent.thumbnail.isFullyLoaded(); }, 10000));
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    juce::AudioFormatReaderSource source (formats.createReaderFor (file), true);
    juce::AudioTransportSource transport;
    transport.setSource (&source, 0, nullptr, sampleRate);
    panel.thumbnailComponent.setTransportSource (&transport);
    testsupport::pump (50); // the view takes the transport on the message loop

    // Play the six seconds, seek back to 1 s and play on, then stop: the device keeps
    // delivering silence, the displays fall and then nothing moves.
    struct Step
    {
        int frames;
        double from;
        bool playing;
    };

    const Step steps[] { { 150, 0.0, true }, { 25, 1.0, true }, { 40, 2.0, false } };

    stage.paintFrame();
    auto previous = stage.paintWhole();
    juce::int64 requestedArea = 0, changedPixels = 0;
    int frame = 0, framesWithoutRequests = 0, lastFrameWithRequests = -1;

    for (const auto& step : steps)
    {
        for (int f = 0; f < step.frames; ++f, ++frame)
        {
            SCOPED_TRACE ("frame " + juce::String (frame));
            const auto position = (int) (step.from * sampleRate) + (step.playing ? f * frameSamples : 0);
            transport.setPosition (position / sampleRate);

            // Stopped, the chain still delivers blocks: silent ones.
            for (int b = 0; b < frameSamples; b += blockSamples)
                stage.feed (sound, step.playing ? position + b : sound.getNumSamples(), blockSamples);

            stage.tick();
            const auto requests = stage.peer->getRequests();
            stage.paintFrame();
            const auto whole = stage.paintWhole();

            ASSERT_TRUE (testsupport::samePixels (stage.screen, whole)) << "frame " << frame << ", against a full repaint";

            // At most one rectangle for each nine bars, one for each meter and two for the
            // play-head, and each covers pixels that changed since the last frame.
            EXPECT_LE (requests.size(), 11u + 4u + 2u);

            for (const auto& area : requests)
            {
                const auto changed = changedPixelsIn (previous, whole, area);
                EXPECT_GT (changed, 0) << "repainted " << area.toString() << " where nothing changed";
                requestedArea += area.getWidth() * area.getHeight();
                changedPixels += changed;
            }

            if (requests.empty())
                ++framesWithoutRequests;
            else
                lastFrameWithRequests = frame;

            previous = whole;
        }
    }

    // Once everything has fallen, a frame paints nothing.
    EXPECT_LT (lastFrameWithRequests, frame - 10);

    // The areas asked for hold little besides the changed pixels: the strips of nine bars go
    // in one rectangle. Repainting the displays whole on every frame would be over 100 times.
    EXPECT_GT (changedPixels, 0);
    EXPECT_LE ((double) requestedArea, 5.0 * (double) changedPixels) << requestedArea << " pixels repainted, " << changedPixels << " changed";
    std::printf ("%d frames (%d with no repaint): %lld pixels repainted, %lld changed; the whole window is %d\n",
                 frame, framesWithoutRequests, (long long) requestedArea, (long long) changedPixels, PanelLayout::width * PanelLayout::height);
}

TEST (FrameRepaint, SmoothingAdvancesOncePerTickWhileShowingWhateverIsPainted)
{
    Stage stage;
    auto& chain = *stage.panel.chain;
    stage.paintFrame();
    ASSERT_TRUE (chain.spectrum.isShowing());
    chain.prepareToPlay (blockSamples, sampleRate); // a ramp of four steps

    // Band 40 reads bin 74: a sine there reads -6 dB, so the target is -6.6 and the ramp runs
    // -100 → -76 → -53 → -29 → -6 (truncated to -6 at the end).
    constexpr int band = 40;
    juce::AudioBuffer<float> sine (2, 2049);

    for (int i = 0; i < sine.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            sine.setSample (ch, i, (float) std::sin (juce::MathConstants<double>::twoPi * 74.0 * i / 2048.0));

    stage.feed (sine, 0, sine.getNumSamples());
    auto level = [&] { return Probe::band (chain.spectrum, band).level; };

    stage.tick();
    const auto first = level();
    EXPECT_GT (first, -100);
    EXPECT_LT (first, -6);

    // Paints of the whole window, or of any part, move nothing.
    for (int i = 0; i < 3; ++i)
    {
        stage.panel.repaint();
        stage.paintFrame();
        stage.panel.volumeSlider.repaint();
        stage.paintFrame();
    }

    EXPECT_EQ (level(), first);

    // A minimised window's ticks leave the ramp where it is.
    stage.peer->setMinimised (true);
    ASSERT_FALSE (chain.spectrum.isShowing());
    stage.tick();
    stage.tick();
    EXPECT_EQ (level(), first);
    stage.peer->setMinimised (false);

    // Visible again, each tick is one step, and nothing had to be painted for it.
    int previous = first;

    for (int tick = 2; tick <= 4; ++tick)
    {
        stage.tick();
        EXPECT_GT (level(), previous) << "tick " << tick;
        previous = level();
    }

    EXPECT_EQ (level(), -6);
    stage.tick();
    EXPECT_EQ (level(), -6);

    // With the ramps done, a tick that would move no bar does not ask whether the window is
    // minimised, nor does one that brings a block at the levels already shown; one that
    // brings new levels asks once.
    const auto asked = stage.peer->getMinimisedQueries();
    stage.tick();
    stage.feed (sine, 0, sine.getNumSamples());
    stage.tick();
    EXPECT_EQ (stage.peer->getMinimisedQueries(), asked);
    EXPECT_EQ (level(), -6);

    sine.applyGain (0.5f);
    stage.feed (sine, 0, sine.getNumSamples());
    stage.tick();
    EXPECT_EQ (stage.peer->getMinimisedQueries(), asked + 1);
    EXPECT_LT (level(), -6);
}
