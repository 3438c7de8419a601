/*
 * Loads two Python scripts from the source tree as text and compares the figures written in them
 * with the PanelLayout constants. No Python runs: pythonTuple finds an assignment by regular
 * expression, and asNumbers turns a rectangle into the same list of doubles, so that the two
 * compare directly. Figures that mark a spot inside a control are tested for containment instead
 * of equality.
 */
#include "layout/PanelLayout.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

// The desktop driver clicks and reads pixels at figures of its own (it is Python and cannot
// read the C++ table); they must be the panel's.

namespace
{
    std::string readSource (const char* relativePath)
    {
        // A missing file fails the test here but does not end it: the text comes back empty, and
        // the lookups that follow fail too.
        const auto file = juce::File (ARDAVEL_SOURCE_DIR).getChildFile (relativePath);
        EXPECT_TRUE (file.existsAsFile()) << relativePath;
        return file.loadFileAsString().toStdString();
    }

    /** The numbers of a Python constant written as NAME = (a, b, ...) at the start of a line. */
    std::vector<double> pythonTuple (const std::string& source, const std::string& name)
    {
        std::smatch match;
        // The name must start a line, so a longer name ending in it does not match. The tuple may
        // span lines but ends at the first closing parenthesis, so it cannot be nested.
        const std::regex assignment ("(^|\\n)" + name + " = \\(([^)]*)\\)");

        if (! std::regex_search (source, match, assignment))
        {
            ADD_FAILURE() << name << " not found";
            return {};
        }

        std::vector<double> numbers;
        // A named copy, because the regex iterators below point into it.
        const auto inside = match[2].str();
        // Hex comes first, or 0x23 would be read as 0 and 23. Signs are not read, so the figures
        // must be non-negative.
        const std::regex number ("0[xX][0-9a-fA-F]+|[0-9]+(\\.[0-9]+)?");

        for (auto it = std::sregex_iterator (inside.begin(), inside.end(), number); it != std::sregex_iterator(); ++it)
        {
            const auto text = it->str();
            // Base 0 lets stoll follow the prefix: 0x23 gives 35, 35 gives 35.
            numbers.push_back (text.find ('.') != std::string::npos ? std::stod (text) : (double) std::stoll (text, nullptr, 0));
        }

        return numbers;
    }

    std::vector<double> asNumbers (juce::Rectangle<int> r)
    {
        return { (double) r.getX(), (double) r.getY(), (double) r.getWidth(), (double) r.getHeight() };
    }
}

TEST (LayoutTable, TheDesktopDriverUsesThePanelsRectangles)
{
    const auto driver = readSource ("tests/harness/app.py");

    EXPECT_EQ (pythonTuple (driver, "WINDOW_SIZE"), (std::vector<double> { PanelLayout::width, PanelLayout::height }));
    EXPECT_EQ (pythonTuple (driver, "PLAY_BUTTON"), asNumbers (PanelLayout::playButton));
    EXPECT_EQ (pythonTuple (driver, "LOAD_BUTTON"), asNumbers (PanelLayout::loadButton));
    EXPECT_EQ (pythonTuple (driver, "FILTER_LIST"), asNumbers (PanelLayout::filterBox));
    EXPECT_EQ (pythonTuple (driver, "VOLUME_KNOB"), asNumbers (PanelLayout::volumeSlider));
    EXPECT_EQ (pythonTuple (driver, "WAVEFORM"), asNumbers (PanelLayout::waveform));

    const juce::Colour background (PanelLayout::panelBackground);
    EXPECT_EQ (pythonTuple (driver, "PANEL_BACKGROUND"),
               (std::vector<double> { (double) background.getRed(), (double) background.getGreen(), (double) background.getBlue() }));

    // Where the driver clicks and probes must lie on what it means to reach.
    const auto valueBox = pythonTuple (driver, "CUTOFF_VALUE_BOX");
    // Must stop the test: a constant that was not found gives an empty vector, and indexing it is
    // undefined.
    ASSERT_EQ (valueBox.size(), 4u);
    EXPECT_TRUE (PanelLayout::cutoffSlider.contains (juce::Rectangle<int> ((int) valueBox[0], (int) valueBox[1], (int) valueBox[2], (int) valueBox[3])));

    const auto track = pythonTuple (driver, "CUTOFF_TRACK");
    ASSERT_EQ (track.size(), 3u);
    // The tuple is left x, right x and a shared y, so both ends of the track are tested. contains
    // excludes the right and bottom edges.
    EXPECT_TRUE (PanelLayout::cutoffSlider.contains ((int) track[0], (int) track[2]));
    EXPECT_TRUE (PanelLayout::cutoffSlider.contains ((int) track[1], (int) track[2]));

    const auto look = pythonTuple (driver, "BUTTON_LOOK");
    ASSERT_EQ (look.size(), 2u);
    EXPECT_TRUE (PanelLayout::playButton.contains ((int) look[0], (int) look[1]));
}

TEST (LayoutTable, TheEndToEndScenariosUseTheDisplaysRectangles)
{
    const auto e2e = readSource ("tests/e2e/e2e.py");

    EXPECT_EQ (pythonTuple (e2e, "SPECTRUM"), asNumbers (PanelLayout::spectrum));

    const std::map<std::string, juce::Rectangle<int>> meters {
        { "left RMS", PanelLayout::rmsMeterLeft },
        { "left peak", PanelLayout::peakMeterLeft },
        { "right peak", PanelLayout::peakMeterRight },
        { "right RMS", PanelLayout::rmsMeterRight },
    };

    for (const auto& [name, bounds] : meters)
    {
        std::smatch match;
        EXPECT_TRUE (std::regex_search (e2e, match, std::regex ("\"" + name + "\": ([0-9]+)"))) << name;

        // A failed search leaves match empty; skipping it lets the other meters still be checked.
        if (! match.empty())
        {
            EXPECT_EQ (std::stoi (match[1].str()), bounds.getX()) << name;
        }
    }

    std::smatch width;
    ASSERT_TRUE (std::regex_search (e2e, width, std::regex ("\\nMETER_WIDTH = ([0-9]+)")));
    EXPECT_EQ (std::stoi (width[1].str()), PanelLayout::rmsMeterLeft.getWidth());

    std::smatch rows;
    ASSERT_TRUE (std::regex_search (e2e, rows, std::regex ("\nMETER_TOP, METER_HEIGHT = ([0-9]+), ([0-9]+)")));
    // The script has one top, height and width for its meters, compared here with the left RMS
    // meter.
    EXPECT_EQ (std::stoi (rows[1].str()), PanelLayout::rmsMeterLeft.getY());
    EXPECT_EQ (std::stoi (rows[2].str()), PanelLayout::rmsMeterLeft.getHeight());
}
