// What the framework costs before the program does anything: a JUCE window of Ardavel's size
// and style with nothing in it, and (unless --no-device) the default output opened as Ardavel
// opens it, playing silence. scripts/bench-compare measures it beside Ardavel with nothing loaded.

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    // The device calls this on its own audio thread while the window runs on the message thread;
    // it keeps no state, so the two share nothing that needs a lock.
    class Silence : public juce::AudioIODeviceCallback
    {
    public:
        Silence() = default;

        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                               int numSamples, const juce::AudioIODeviceCallbackContext&) override
        {
            // Output buffers may arrive holding old data, so each one is cleared, or leftovers
            // would be heard. An entry can be null for a channel that is not in use.
            for (int i = 0; i < numOutputs; ++i)
                if (outputs[i] != nullptr)
                    juce::FloatVectorOperations::clear (outputs[i], numSamples);
        }

        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Silence)
    };

    class EmptyContent : public juce::Component
    {
    public:
        EmptyContent()
        {
            // Opaque promises that paint covers every pixel, which its fillAll does; JUCE then
            // draws nothing behind this component.
            setOpaque (true);
            setSize (900, 560);
        }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (juce::Colour (0xff232c30));
        }

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EmptyContent)
    };

    class EmptyWindow : public juce::DocumentWindow
    {
    public:
        EmptyWindow()
            : DocumentWindow ("Empty JUCE window", juce::Colours::black, DocumentWindow::allButtons, true)
        {
            setUsingNativeTitleBar (true);
            // The window owns and deletes the content, and `true` makes it take its size from the
            // content's 900 x 560, so centreWithSize below must come after this.
            setContentOwned (new EmptyContent(), true);
            setResizable (false, false);
            centreWithSize (getWidth(), getHeight());
            setVisible (true);
        }

        void closeButtonPressed() override
        {
            // Asks the message loop to end rather than deleting the window inside its own
            // callback; shutdown() deletes it later.
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
        }

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EmptyWindow)
    };

    class EmptyWindowApplication : public juce::JUCEApplication
    {
    public:
        EmptyWindowApplication() = default;

        const juce::String getApplicationName() override { return "Empty JUCE window"; }
        const juce::String getApplicationVersion() override { return "1"; }
        // With false, a second launch would hand over to the running instance and quit instead of
        // opening its own window.
        bool moreThanOneInstanceAllowed() override { return true; }

        void initialise (const juce::String& commandLine) override
        {
            window = std::make_unique<EmptyWindow>();

            if (! commandLine.contains ("--no-device"))
            {
                // The same request as Ardavel's: two outputs in 2048-frame blocks.
                juce::AudioDeviceManager::AudioDeviceSetup preferred;
                preferred.bufferSize = 2048;
                deviceManager.initialise (0, 2, nullptr, false, {}, &preferred);
                // The manager keeps only a pointer, so `silence` must stay alive until it is
                // removed again.
                deviceManager.addAudioCallback (&silence);
            }
        }

        void shutdown() override
        {
            // Removed first, because `silence` is declared after the manager and so is destroyed
            // before it. With --no-device there is no callback or device to release, and both
            // calls do nothing.
            deviceManager.removeAudioCallback (&silence);
            deviceManager.closeAudioDevice();
            window = nullptr;
        }

    private:
        juce::AudioDeviceManager deviceManager;
        Silence silence;
        std::unique_ptr<EmptyWindow> window;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EmptyWindowApplication)
    };
} // namespace

START_JUCE_APPLICATION (EmptyWindowApplication)
