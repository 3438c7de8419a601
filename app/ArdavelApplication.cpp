#include "app/ArdavelApplication.h"
#include "analysis/DisplayTimer.h"
#include "app/MainComponent.h"
#include "framework/JuceWorkaround.h"
#include "layout/PanelLayout.h"

#include <ArdavelIcon.h>

#include <malloc.h>

ArdavelApplication::~ArdavelApplication()
{
    mediaPlayerService = nullptr;
    mainWindow = nullptr;
}

const juce::String ArdavelApplication::getApplicationName()
{
    return "Ardavel - Test Version";
}

const juce::String ArdavelApplication::getApplicationVersion()
{
    return "Test version";
}

bool ArdavelApplication::moreThanOneInstanceAllowed()
{
    return false;
}

void ArdavelApplication::initialise (const juce::String&)
{
    // glibc raises its threshold for serving blocks from mmap to the size of the largest such
    // block freed, and its threshold for giving a heap's free top back to twice that. When a
    // scan finishes, the framework writes the whole thumbnail (5 MB for an hour of stereo) into
    // its cache and the cache drops it at once: from then on the scan thread's heap kept the
    // 0.5 MB it had grown through on the way. Fixed thresholds (the mmap one at 256 kB, the trim
    // one at glibc's 128 kB) give such memory back.
    mallopt (M_MMAP_THRESHOLD, 256 * 1024);

    mainWindow = std::make_unique<MainWindow> (getApplicationName());

    // Media keys, the desktop's sound menu and playerctl reach the player through the session
    // bus; without one the program runs as it always has.
    if (auto* content = dynamic_cast<MainComponent*> (mainWindow->getContentComponent()))
        mediaPlayerService = MediaPlayerService::start (content->audioPlayer,
                                                        { [this] { mainWindow->toFront (true); },
                                                          [this] { systemRequestedQuit(); } });
}

void ArdavelApplication::shutdown()
{
    mediaPlayerService = nullptr; // it serves the window's player
    mainWindow = nullptr;
}

void ArdavelApplication::systemRequestedQuit()
{
    quit();
}

ArdavelApplication::MainWindow::MainWindow (juce::String name)
    : DocumentWindow (name,
                      juce::Desktop::getInstance().getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                      DocumentWindow::allButtons,
                      true)
{
    setUsingNativeTitleBar (true);
    setContentOwned (new MainComponent(), true);
    setResizable (false, false);

    // JUCE 7.0.5 workaround: no resize limits. Once the peer knows its frame (the window
    // manager's _NET_FRAME_EXTENTS), ComponentBoundsConstrainer applies the limits to the window
    // with the frame added, so limits of the panel's size took the borders and the title bar out
    // of the content (898 x 539 under openbox). And it knows the frame already here:
    // setUsingNativeTitleBar and setResizable bring the window to the front
    // (TopLevelWindow::recreateDesktopWindow), which maps it. The window's size is the content's,
    // and a peer that is not resizable offers the manager no resize (its Motif functions), so none
    // is offered to the user.
    ARDAVEL_JUCE_WORKAROUND ("that ComponentBoundsConstrainer still applies a window's limits with its native frame added");
    centreWithSize (PanelLayout::width, PanelLayout::height);
    setVisible (true);

    // What the desktop shows for the window (task bar, switcher): the package's icon. The native
    // title bar draws it, never the content.
    if (auto* peer = getPeer())
    {
        peer->setIcon (juce::ImageCache::getFromMemory (ArdavelIcon::ardavel256_png, ArdavelIcon::ardavel256_pngSize));
        vblankGate = std::make_unique<VBlankGate> (*peer);

        // Minimised or unmapped, the window paints nothing and the displays that follow the
        // transport stop ticking; the sound, the bus and the keys go on.
        visibility = std::make_unique<WindowVisibility> (*peer, [this] (bool hidden) {
            VBlankGate::setHidden (hidden);
            DisplayTimer::setWindowHidden (hidden);

            if (auto* content = dynamic_cast<MainComponent*> (getContentComponent()))
                content->audioPlayer.setWindowSeen (! hidden);
        });

        if (auto* player = getPlayer())
            player->setDisplayHost (this);
    }
}

ArdavelApplication::MainWindow::~MainWindow()
{
    if (auto* player = getPlayer())
        player->setDisplayHost (nullptr);

    visibility = nullptr;
    VBlankGate::setHidden (false);
    DisplayTimer::setWindowHidden (false);
}

AudioPlayerComponent* ArdavelApplication::MainWindow::getPlayer()
{
    auto* content = dynamic_cast<MainComponent*> (getContentComponent());
    return content != nullptr ? &content->audioPlayer : nullptr;
}

void ArdavelApplication::MainWindow::displaysTicked()
{
    VBlankGate::refreshNow();
}

bool ArdavelApplication::MainWindow::canBeSeen (const juce::Component& display)
{
    return WindowVisibility::isVisibleOnAWindow (display);
}

void ArdavelApplication::MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
