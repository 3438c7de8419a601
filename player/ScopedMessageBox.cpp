/*
 * Opens an alert window without blocking and ties it to a movable handle. The handle holds only a
 * SafePointer, which turns null once the modal manager deletes the dismissed box, so closing late
 * or twice does nothing. Moving a handle empties its source, which leaves one handle in charge of
 * the box.
 */
#include "player/ScopedMessageBox.h"

ScopedMessageBox::~ScopedMessageBox()
{
    close();
}

ScopedMessageBox::ScopedMessageBox (ScopedMessageBox&& other) noexcept
    : box (std::exchange (other.box, nullptr))
{
}

ScopedMessageBox& ScopedMessageBox::operator= (ScopedMessageBox&& other) noexcept
{
    if (this != &other)
    {
        close();
        box = std::exchange (other.box, nullptr);
    }

    return *this;
}

ScopedMessageBox ScopedMessageBox::showScopedAsync (const juce::MessageBoxOptions& options,
                                                    std::function<void (int)> callback)
{
    auto* associated = options.getAssociatedComponent();
    auto& lf = associated != nullptr ? associated->getLookAndFeel()
                                     : juce::LookAndFeel::getDefaultLookAndFeel();

    // Ownership passes to the modal manager, which deletes the box once it is dismissed.
    auto* alert = lf.createAlertWindow (options.getTitle(), options.getMessage(),
                                        options.getButtonText (0), options.getButtonText (1), options.getButtonText (2),
                                        options.getIconType(), options.getNumButtons(), associated);

    ScopedMessageBox handle;

    if (alert == nullptr)
        return handle;

    handle.box = alert;
    alert->enterModalState (true,
                            callback != nullptr ? juce::ModalCallbackFunction::create (std::move (callback)) : nullptr,
                            true);
    return handle;
}

void ScopedMessageBox::close()
{
    if (auto* open = box.getComponent())
    {
        // Cleared before the box is dismissed, so a nested close() finds nothing left to do.
        box = nullptr;
        open->setVisible (false);
        // The callback still runs, with 0 as its result, and the modal manager then deletes the
        // box.
        open->exitModalState (0);
    }
}
