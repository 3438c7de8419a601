/*
 * Builds an absolute path from raw bytes or a file URI, and turns it back into a URI or readable
 * text. A URL goes through fromUri(), where GLib undoes the escapes, and ends in fromBytes(),
 * which decides whether the bytes can be a name. Nothing here touches the disk, so a name may lead
 * to no file.
 */
#include "files/FileName.h"

#include <glib.h>

#include <memory>

namespace
{
    struct GFreeDeleter
    {
        void operator() (void* p) const noexcept { g_free (p); }
    };

    using GlibText = std::unique_ptr<char, GFreeDeleter>;
}

std::optional<FileName> FileName::fromBytes (std::string_view bytes)
{
    if (bytes.empty() || bytes.front() != '/' || bytes.find ('\0') != std::string_view::npos)
        return std::nullopt;

    return FileName (std::string (bytes));
}

std::optional<FileName> FileName::fromUri (std::string_view uri)
{
    // Stated before anything looks into it: the longest name the system takes, fully escaped.
    if (uri.size() > maxUriLength || uri.find ('\0') != std::string_view::npos)
        return std::nullopt;

    const std::string text (uri);
    char* host = nullptr;
    GError* error = nullptr;
    GlibText name (g_filename_from_uri (text.c_str(), &host, &error));
    GlibText hostName (host);

    if (error != nullptr)
        g_error_free (error);

    if (name == nullptr)
        return std::nullopt;

    // GLib gives the host as it stands; only this machine's files are ours to open.
    if (hostName != nullptr && g_ascii_strcasecmp (hostName.get(), "localhost") != 0)
        return std::nullopt;

    return fromBytes (name.get());
}

std::optional<FileName> FileName::fromURL (const juce::URL& url)
{
    return fromUri (url.toString (false).toStdString());
}

std::string FileName::toUri() const
{
    // GLib gives null for a path that is not absolute, such as a default FileName's, and the
    // result is then empty.
    GlibText uri (g_filename_to_uri (path.c_str(), nullptr, nullptr));
    return uri != nullptr ? std::string (uri.get()) : std::string();
}

std::string FileName::displayName() const
{
    GlibText shown (g_filename_display_name (path.c_str()));
    return shown != nullptr ? std::string (shown.get()) : std::string();
}

std::string FileName::displayBaseName() const
{
    GlibText shown (g_filename_display_basename (path.c_str()));
    return shown != nullptr ? std::string (shown.get()) : std::string();
}

std::string FileName::extension() const
{
    const auto slash = path.rfind ('/');
    const auto dot = path.rfind ('.');

    // In "/a.b/song" the last dot (2) comes before the last slash (4), so it belongs to a
    // directory and there is no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};

    auto result = path.substr (dot + 1);

    for (auto& c : result)
        c = g_ascii_tolower (c);

    return result;
}
