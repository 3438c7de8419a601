/*
 * Turns key presses on the panel, its controls and their window into calls of the given actions.
 * One listener is registered on all of them, and keyPressed answers true for a key it used, which
 * stops that key from going further. The window can change when the panel is added or moved, so
 * each change in the parent hierarchy looks it up again.
 */
#include "player/PlayerKeys.h"

PlayerKeys::PlayerKeys (juce::Component& panelToServe, std::vector<juce::Component*> controls, Actions actionsToRun)
    : panel (panelToServe),
      actions (std::move (actionsToRun))
{
    controls.push_back (&panel);

    for (auto* c : controls)
    {
        c->addKeyListener (this);
        listenedOn.emplace_back (c);
    }

    panel.addComponentListener (this);
    listenOnWindow();
}

PlayerKeys::~PlayerKeys()
{
    panel.removeComponentListener (this);

    // A control may be deleted before this object; its SafePointer is then null and is skipped.
    for (auto& c : listenedOn)
        if (c != nullptr)
            c->removeKeyListener (this);

    if (window != nullptr)
        window->removeKeyListener (this);
}

bool PlayerKeys::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    // While a value is typed into a text box (the cut-off's), every key is the box's.
    if (dynamic_cast<juce::TextEditor*> (juce::Component::getCurrentlyFocusedComponent()) != nullptr)
        return false;

    const auto plain = juce::ModifierKeys::noModifiers;

    // KeyPress equality compares the modifiers too, so Shift+Space matches no branch and is left
    // to others.
    if (key == juce::KeyPress (juce::KeyPress::spaceKey, plain, 0))
        actions.playOrStop();
    else if (key == juce::KeyPress ('o', juce::ModifierKeys::ctrlModifier, 0))
        actions.load();
    else if (key == juce::KeyPress (juce::KeyPress::rightKey, plain, 0))
        actions.moveBy (stepSeconds);
    else if (key == juce::KeyPress (juce::KeyPress::leftKey, plain, 0))
        actions.moveBy (-stepSeconds);
    else if (key == juce::KeyPress (juce::KeyPress::homeKey, plain, 0))
        actions.toStart();
    else
        return false;

    return true;
}

void PlayerKeys::componentParentHierarchyChanged (juce::Component&)
{
    listenOnWindow();
}

void PlayerKeys::listenOnWindow()
{
    auto* top = panel.getTopLevelComponent();

    if (top == window.getComponent())
        return;

    if (window != nullptr)
        window->removeKeyListener (this);

    // A panel without a parent is its own top-level component and is listened on already, so no
    // window is kept.
    window = top != &panel ? top : nullptr;

    if (window != nullptr)
        window->addKeyListener (this);
}
