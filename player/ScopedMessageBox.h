#pragma once

#include "framework/JuceWorkaround.h"

#include <juce_gui_basics/juce_gui_basics.h>

ARDAVEL_JUCE_WORKAROUND ("whether the framework has juce::ScopedMessageBox and NativeMessageBox::showScopedAsync now, to use them instead");

/** A handle to an asynchronous message box: destroying or reassigning the handle
    closes a box that is still open.

    JUCE 7.0.5 workaround: it lacks juce::ScopedMessageBox and
    NativeMessageBox::showScopedAsync; this gives the same behaviour. */
class ScopedMessageBox
{
public:
    ScopedMessageBox() = default;
    ~ScopedMessageBox();

    ScopedMessageBox (ScopedMessageBox&& other) noexcept;
    ScopedMessageBox& operator= (ScopedMessageBox&& other) noexcept;

    /** Shows a box without blocking; the callback (may be empty) gets the button index. */
    static ScopedMessageBox showScopedAsync (const juce::MessageBoxOptions& options,
                                             std::function<void (int)> callback);

    /** Closes the box if it is still open. */
    void close();

    /** The box while it is open, else nullptr. */
    juce::Component* getBox() const noexcept { return box.getComponent(); }

private:
    juce::Component::SafePointer<juce::Component> box;

    JUCE_DECLARE_NON_COPYABLE (ScopedMessageBox)
};
