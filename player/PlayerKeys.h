#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

/** The keys the player answers anywhere in its window: Space plays or stops, Ctrl+O loads,
    Left and Right move the play position by five seconds, Home moves it to the start.

    It listens on the window itself, which receives the keys while nothing has the focus, on
    the panel, and on each of the panel's controls ahead of their own handling: a focused list
    or slider would otherwise take the arrows for itself. A value being typed into a control's
    text box keeps the keys that edit it.

    Message thread only.
*/
class PlayerKeys : public juce::KeyListener,
                   private juce::ComponentListener
{
public:
    struct Actions
    {
        std::function<void()> playOrStop;
        std::function<void()> load;
        std::function<void (double)> moveBy; // seconds, forward or back
        std::function<void()> toStart;
    };

    static constexpr double stepSeconds = 5.0;

    /** Listens on the panel, the given controls, and whichever window the panel is in. */
    PlayerKeys (juce::Component& panelToServe, std::vector<juce::Component*> controls, Actions actionsToRun);
    ~PlayerKeys() override;

    bool keyPressed (const juce::KeyPress& key, juce::Component* originatingComponent) override;

private:
    void componentParentHierarchyChanged (juce::Component&) override;
    void listenOnWindow();

    juce::Component& panel;
    std::vector<juce::Component::SafePointer<juce::Component>> listenedOn;
    juce::Component::SafePointer<juce::Component> window;
    Actions actions;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlayerKeys)
};
