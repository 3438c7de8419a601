/*
 * Sends key presses to the audio player and checks the play position, the playing state, the
 * button text and the file chooser that result. The fixture puts the content in a real desktop
 * window and loads a sine file before each test body, so a press travels from the window's peer
 * through the focused component to the player, whose members the tests then read directly. Tests
 * that need the transport to move skip without an audio device. The last test has no window or
 * file and calls the key handler itself.
 */
#include "app/MainComponent.h"
#include "support/DesktopSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using testsupport::runUntil;

// The keys, sent through the window's own key handling (its peer), as X delivers them.

namespace
{
    struct KeysFixture : public ::testing::Test
    {
        void SetUp() override
        {
            if (! testsupport::hasDisplay())
                GTEST_SKIP() << "needs an X display";

            window = std::make_unique<juce::DocumentWindow> ("keys", juce::Colours::black, 0);
            window->setUsingNativeTitleBar (true);
            // Non-owned because the content is a member of the fixture; the window must not delete
            // it.
            window->setContentNonOwned (&content, true);
            window->addToDesktop();
            window->setVisible (true);
            testsupport::pump (50);

            // A 30 s file: room for five-second steps either way.
            panel.fileChosen (juce::URL (testsupport::makeSineFile ("keys.wav", 30.0)));
            // A fatal failure here keeps the test body from running, so no test works on a player
            // without its file.
            ASSERT_NE (panel.readerSource, nullptr);
            testsupport::pump (20);
        }

        void TearDown() override
        {
            panel.stopPlayback();

            // TearDown also runs when SetUp skips for want of a display, and then there is no
            // window. Otherwise the content is detached while both objects still exist.
            if (window != nullptr)
                window->setContentNonOwned (nullptr, false);
        }

        bool press (const juce::KeyPress& key)
        {
            // True means that something along the key's route consumed it. The peer exists only
            // once the window is on the desktop.
            return window->getPeer()->handleKeyPress (key);
        }

        double position() { return panel.transport->getCurrentPosition(); }

        // Order matters: the reference below binds into this object, and the window, declared
        // last, is destroyed first.
        MainComponent content;
        AudioPlayerComponent& panel = content.audioPlayer;
        std::unique_ptr<juce::DocumentWindow> window;
    };

    // Made when used: the framework's key codes are variables of its own, set up when it starts.
    juce::KeyPress plain (int keyCode) { return juce::KeyPress (keyCode); }
}

TEST_F (KeysFixture, SpacePlaysAndStopsAsTheButtonDoes)
{
    if (panel.deviceManager.getCurrentAudioDevice() == nullptr)
        GTEST_SKIP() << "needs an audio output device";

    EXPECT_TRUE (press (plain (juce::KeyPress::spaceKey)));
    EXPECT_TRUE (panel.isPlaying);
    EXPECT_EQ (panel.playButton.getButtonText(), "Stop");
    // Playback must have moved on before the second press; otherwise the final 0.0 could not tell
    // a rewind from a transport that never started.
    ASSERT_TRUE (runUntil ([this] { return position() > 0.2; }, 5000));

    EXPECT_TRUE (press (plain (juce::KeyPress::spaceKey)));
    EXPECT_FALSE (panel.isPlaying);
    EXPECT_EQ (panel.playButton.getButtonText(), "Play");
    EXPECT_EQ (position(), 0.0);
}

// Wherever the focus is (nowhere, a button, the list, a slider, the waveform), the arrows and
// Home move the play position, kept within the file, and the focused control keeps its value.
TEST_F (KeysFixture, ArrowsAndHomeMoveThePlayPositionWhereverTheFocusIs)
{
    if (panel.deviceManager.getCurrentAudioDevice() == nullptr)
        GTEST_SKIP() << "needs an audio output device";

    const std::pair<const char*, juce::Component*> focuses[] = {
        { "nothing", nullptr },
        { "the Play button", &panel.playButton },
        { "the filter list", &panel.filterBox },
        { "the volume knob", &panel.volumeSlider },
        { "the cut-off slider", &panel.cutoffSlider },
        { "the waveform", &panel.thumbnailComponent },
    };

    for (const auto& [what, focus] : focuses)
    {
        SCOPED_TRACE (what);

        if (focus != nullptr)
        {
            // A component that doesn't want keyboard focus would not take it itself when asked to
            // grab it.
            focus->setWantsKeyboardFocus (true);
            focus->grabKeyboardFocus();
        }
        else if (auto* focused = juce::Component::getCurrentlyFocusedComponent())
        {
            focused->giveAwayKeyboardFocus();
        }

        // Each round starts from 0, since the one before ended at 30.
        ASSERT_TRUE (press (plain (juce::KeyPress::homeKey)));
        EXPECT_EQ (position(), 0.0);

        EXPECT_TRUE (press (plain (juce::KeyPress::rightKey)));
        EXPECT_NEAR (position(), 5.0, 0.01);
        EXPECT_TRUE (press (plain (juce::KeyPress::rightKey)));
        EXPECT_NEAR (position(), 10.0, 0.01);
        EXPECT_TRUE (press (plain (juce::KeyPress::leftKey)));
        EXPECT_NEAR (position(), 5.0, 0.01);
        EXPECT_TRUE (press (plain (juce::KeyPress::leftKey)));
        EXPECT_TRUE (press (plain (juce::KeyPress::leftKey)));
        EXPECT_EQ (position(), 0.0); // not before the start

        // Eight steps of 5 s from 0 would reach 40, beyond the 30 s file.
        for (int i = 0; i < 8; ++i)
            press (plain (juce::KeyPress::rightKey));

        EXPECT_NEAR (position(), 30.0, 0.01); // not past the end

        // Nothing here sets these controls, so a changed value would mean that the focused one had
        // taken an arrow or Home for itself.
        EXPECT_EQ (panel.filterBox.getSelectedId(), DSPProcessBase::lowPass);
        EXPECT_EQ (panel.volumeSlider.getValue(), 100.0);
        EXPECT_EQ (panel.cutoffSlider.getValue(), 20000.0);
    }
}

// A value being typed into the cut-off's box keeps its keys.
TEST_F (KeysFixture, TypingIntoTheCutoffBoxKeepsItsKeys)
{
    auto* box = dynamic_cast<juce::Label*> (panel.cutoffSlider.getChildComponent (0));

    // The slider's text box is found by type among its children; if several are labels, the last
    // one is used.
    for (auto* child : panel.cutoffSlider.getChildren())
        if (auto* label = dynamic_cast<juce::Label*> (child))
            box = label;

    ASSERT_NE (box, nullptr);
    box->showEditor();
    auto* editor = box->getCurrentTextEditor();
    ASSERT_NE (editor, nullptr);
    editor->grabKeyboardFocus();
    // Without focus in the editor, the presses below would go elsewhere and prove nothing about
    // typing.
    ASSERT_TRUE (editor->hasKeyboardFocus (false));

    press (plain (juce::KeyPress::rightKey));
    press (plain (juce::KeyPress::spaceKey));
    EXPECT_EQ (position(), 0.0);
    EXPECT_FALSE (panel.isPlaying);
    // True discards the edited text, so the typed space never reaches the slider's value.
    box->hideEditor (true);
}

TEST_F (KeysFixture, CtrlOOpensTheFileDialogAsLoadDoes)
{
    EXPECT_EQ (panel.chooser, nullptr);
    EXPECT_TRUE (press (juce::KeyPress ('o', juce::ModifierKeys::ctrlModifier, 0)));
    EXPECT_NE (panel.chooser, nullptr);
    panel.chooser = nullptr; // closes the dialog
}

// Without a file, the keys change nothing and nothing fails.
TEST (Keys, WithoutAFileTheKeysChangeNothing)
{
    AudioPlayerComponent panel;
    panel.setSize (900, 560);

    // With no window there is no peer to send through, so the handler is called directly.
    for (auto keyCode : { juce::KeyPress::rightKey, juce::KeyPress::leftKey, juce::KeyPress::homeKey })
        panel.keys.keyPressed (plain (keyCode), &panel);

    panel.keys.keyPressed (plain (juce::KeyPress::spaceKey), &panel);
    EXPECT_FALSE (panel.isPlaying);
    EXPECT_EQ (panel.transport->getCurrentPosition(), 0.0);
}
