#pragma once

#include "analysis/DisplayTimer.h"
#include "app/VBlankGate.h"
#include "app/WindowVisibility.h"
#include "desktop/MediaPlayerService.h"

#include <juce_gui_basics/juce_gui_basics.h>

class AudioPlayerComponent;

class ArdavelApplication : public juce::JUCEApplication
{
public:
    ArdavelApplication() {}
    ~ArdavelApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void systemRequestedQuit() override;

    class MainWindow : public juce::DocumentWindow,
                       private DisplayTimer::Host
    {
    public:
        explicit MainWindow (juce::String name);
        ~MainWindow() override;

        void closeButtonPressed() override;

    private:
        // What the displays ask of the window: after their ticks, one refresh, which paints at
        // once what they asked for; and whether one can be seen, from what the window knows.
        void displaysTicked() override;
        bool canBeSeen (const juce::Component& display) override;

        /** The panel whose displays this window shows, or nullptr. */
        AudioPlayerComponent* getPlayer();

        std::unique_ptr<VBlankGate> vblankGate;       // stops the peer's refresh while nothing can be painted
        std::unique_ptr<WindowVisibility> visibility; // nothing is drawn while the window cannot be seen

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    // Outlives the service below, since members are destroyed in reverse order.
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<MediaPlayerService> mediaPlayerService; // none without a session bus
};
