/*
 * Turns the URI list a drop left in a window property into file names. read() fetches the raw
 * property over the framework's own X connection, under the X lock, and passes its bytes to
 * fromUriList(), which needs no X at all. Where the display, the property or byte data is lacking,
 * the result is an empty list.
 */
#include "app/DroppedFiles.h"

std::vector<FileName> DroppedFiles::fromUriList (std::string_view list)
{
    std::vector<FileName> names;

    while (! list.empty())
    {
        const auto end = list.find ('\n');
        auto line = list.substr (0, end);
        // Without a newline the rest is the last line. It needs its own case: npos + 1 wraps to 0,
        // and the loop would never end.
        list = end == std::string_view::npos ? std::string_view() : list.substr (end + 1);

        while (! line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix (1);

        if (line.empty() || line.front() == '#')
            continue;

        if (auto name = FileName::fromUri (line))
            names.push_back (std::move (*name));
    }

    return names;
}

std::vector<FileName> DroppedFiles::read (juce::ComponentPeer& peer)
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

    if (display == nullptr)
        return {};

    const juce::XWindowSystemUtilities::ScopedXLock xLock;
    const auto property = juce::XWindowSystemUtilities::Atoms::getIfExists (display, "JXSelectionWindowProperty");

    if (property == None)
        return {};

    // As long as a list of files can reasonably be (the property's length is in 32-bit units).
    const juce::XWindowSystemUtilities::GetXProperty list (display, (::Window) peer.getNativeHandle(), property, 0, 1 << 20, false, AnyPropertyType);

    if (! list.success || list.data == nullptr || list.actualFormat != 8)
        return {};

    return fromUriList (std::string_view (reinterpret_cast<const char*> (list.data), (size_t) list.numItems));
}
