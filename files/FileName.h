#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <string_view>

/** The name of a local file as the system has it: bytes, which need not be UTF-8 (an archive
    from another system brings Latin-1 names), and never parsed by JUCE's String or URL code,
    which walks such bytes inconsistently. Shown to people only through displayName(). */
class FileName
{
public:
    FileName() = default;

    /** An absolute path's bytes; nullopt for an empty, relative or NUL-holding one. */
    static std::optional<FileName> fromBytes (std::string_view bytes);

    /** A local file's URI (file:///…, file:/…, file://localhost/…, any case of the scheme, with
        %-escapes of any bytes); nullopt for another scheme or host, an escaped NUL, a bad escape,
        or a URI longer than maxUriLength, which is refused before it is parsed. */
    static std::optional<FileName> fromUri (std::string_view uri);

    /** Room for a path as long as the system takes (PATH_MAX, 4096 bytes) with every byte
        escaped, and a host. */
    static constexpr size_t maxUriLength = 3 * 4096 + 64;

    /** fromUri() of the URL's text as it stands: JUCE's own unescaping (getLocalFile) makes
        text of bytes that are not UTF-8, and its path code then misreads them. */
    static std::optional<FileName> fromURL (const juce::URL& url);

    /** The canonical URI of the name: ASCII, every byte outside the URI's own alphabet escaped. */
    std::string toUri() const;

    /** The whole path as valid UTF-8 for people to read: bytes that are not UTF-8 show as
        U+FFFD. */
    std::string displayName() const;

    /** The last part of the path, as displayName() shows it. */
    std::string displayBaseName() const;

    /** The extension after the last dot of the last part, in lower case ASCII; empty if none. */
    std::string extension() const;

    const std::string& bytes() const noexcept { return path; }

    bool isEmpty() const noexcept { return path.empty(); }

    bool operator== (const FileName& other) const noexcept { return path == other.path; }
    bool operator!= (const FileName& other) const noexcept { return path != other.path; }

private:
    explicit FileName (std::string bytes) : path (std::move (bytes)) {}

    std::string path;
};
