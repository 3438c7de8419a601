#pragma once

namespace testsupport
{
    /** True when an X display is reachable (window tests need one). */
    bool hasDisplay();
}
