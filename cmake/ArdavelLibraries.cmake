# How the program's libraries are made, and what each may see.
#
# JUCE's modules compile once, into ArdavelJuce. No library sees JUCE's module folder
# directly: ArdavelJuceHeadless shows only the modules that need no display (core, events,
# data structures, audio basics, formats, devices, dsp), ArdavelJuceGui shows them all. A
# folder library that links the headless view and includes a GUI module fails to compile.
#
# Each folder's library shows only its own folder to those that link it (through a view
# folder in the build tree holding one link to it), so "player/..." cannot be included
# from a library that does not link the player. A folder links PUBLIC what its headers
# include and PRIVATE what only its .cpp files use, so what a library sees is what it
# links itself or what the headers it includes bring. The test Build.IncludeDirection
# (tests/build) refuses an include that climbs out of its folder with "..".

# Every workaround of a JUCE fault is written against the one version it was found in. Each of
# the build's own starts with ardavel_juce_workaround ("what to re-check"), which stops the
# configure on any other JUCE; the code's have ARDAVEL_JUCE_WORKAROUND (framework/JuceWorkaround.h).
set (ARDAVEL_JUCE_WORKAROUNDS_VERSION 7.0.5)

function (ardavel_juce_workaround whatToRecheck)
    if (NOT JUCE_VERSION VERSION_EQUAL ARDAVEL_JUCE_WORKAROUNDS_VERSION)
        message (FATAL_ERROR "JUCE ${JUCE_VERSION} found, and this JUCE ${ARDAVEL_JUCE_WORKAROUNDS_VERSION} workaround "
                             "(${CMAKE_CURRENT_LIST_FILE}) was written for that one: re-check ${whatToRecheck}")
    endif()
endfunction()

set (ARDAVEL_HEADLESS_JUCE_MODULES
    juce_core juce_events juce_data_structures juce_audio_basics juce_audio_formats juce_audio_devices juce_dsp)
set (ARDAVEL_GUI_JUCE_MODULES
    juce_graphics juce_gui_basics juce_gui_extra juce_audio_processors juce_audio_utils)

# The configuration every translation unit that includes JUCE must share.
set (ARDAVEL_JUCE_CONFIG
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    LINUX=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_APPLICATION_NAME_STRING="Ardavel"
    JUCE_APPLICATION_VERSION_STRING="${PROJECT_VERSION}"
    $<IF:$<CONFIG:Debug>,DEBUG=1,NDEBUG=1>
    $<IF:$<CONFIG:Debug>,_DEBUG=1,_NDEBUG=1>
    # "Check": optimised, with JUCE's assertions and leak detector on.
    $<$<CONFIG:Check>:DEBUG=1>
    $<$<CONFIG:Check>:_DEBUG=1>
    $<$<CONFIG:Check>:JUCE_LOG_ASSERTIONS=1>)

# JUCE 7.0.5 workaround: its MP3 decoder writes past a granule buffer on some files and its
# FLAC reader trusts every frame's layout; formats/ decodes both with Debian's libraries.
ardavel_juce_workaround ("JUCE's own MP3 decoder (a write past a granule buffer) and FLAC reader (each frame's layout trusted)")
list (APPEND ARDAVEL_JUCE_CONFIG JUCE_USE_MP3AUDIOFORMAT=0 JUCE_USE_FLAC=0)

# JUCE 7.0.5 workaround: with SHARED_FFTW its FFT opens the unversioned libfftw3f.so (only the
# -dev package has it) for each transform and closes it after the last, and FFTW gives back
# nothing of its planner then: every chain rebuilt leaked about 160 kB. Linked instead, FFTW
# stays loaded, and the package depends on the library it really uses.
if (ARDAVEL_FFTW)
    ardavel_juce_workaround ("the FFT on a shared FFTW (libfftw3f.so opened and closed for each transform)")
    list (APPEND ARDAVEL_JUCE_CONFIG JUCE_DSP_USE_STATIC_FFTW=1)
endif()

# Our own code compiles with JUCE's recommended warnings; JUCE's headers are system headers to it.
add_library (ardavel_warnings INTERFACE)
target_link_libraries (ardavel_warnings INTERFACE juce::juce_recommended_warning_flags)

# ardavel_patch_juce_file (modulesDir module file patchName): a copy of the JUCE module in the
# build tree is compiled in place of the module's own source, with one of its files changed by
# cmake/patches/<patchName>. The patch is made against the module's file with its line endings as
# LF (the module's files have CRLF); on another JUCE, or if any hunk does not apply exactly where
# and as it was made (no fuzz, no offset), the configure stops.
function (ardavel_patch_juce_file modulesDir module file patchName)
    set (patchedDir ${CMAKE_BINARY_DIR}/views/juce-patched)
    file (COPY ${modulesDir}/${module} DESTINATION ${patchedDir} PATTERN ${file} EXCLUDE)

    get_filename_component (fileName ${file} NAME_WE)
    set (original ${modulesDir}/${module}/${file})
    set (patchFile ${CMAKE_SOURCE_DIR}/cmake/patches/${patchName})
    set (workDir ${CMAKE_BINARY_DIR}/views/juce-patch-work/${module})
    file (REMOVE_RECURSE ${workDir})
    file (MAKE_DIRECTORY ${workDir})

    file (READ ${original} text)
    string (REPLACE "\r\n" "\n" text "${text}")
    file (WRITE ${workDir}/${fileName}.cpp "${text}")

    find_program (ARDAVEL_PATCH patch REQUIRED)
    execute_process (COMMAND ${ARDAVEL_PATCH} --batch --fuzz=0 --no-backup-if-mismatch --reject-file=-
                             --output=${workDir}/${fileName}.patched.cpp --input=${patchFile} ${workDir}/${fileName}.cpp
                     RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)

    # patch names the file it writes and says nothing more of a hunk that applies exactly.
    string (REGEX REPLACE "patching file [^\n]*" "" remarks "${output}")
    string (STRIP "${remarks}" remarks)

    if (NOT result EQUAL 0 OR NOT remarks STREQUAL "")
        message (FATAL_ERROR "${patchFile} does not apply cleanly to ${original}:\n${output}"
                             "Re-check its workaround against this JUCE (docs/development.md).")
    endif()

    # Copied only when it changes, so that configuring again rebuilds nothing.
    file (COPY_FILE ${workDir}/${fileName}.patched.cpp ${patchedDir}/${module}/${file} ONLY_IF_DIFFERENT)

    set_property (DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${original} ${patchFile})
    set_property (TARGET ${module} PROPERTY INTERFACE_SOURCES ${patchedDir}/${module}/${module}.cpp)
endfunction()

function (ardavel_patch_juce modulesDir)
    # JUCE 7.0.5 workaround: its timer thread wakes at least every 100 ms whether any timer is due or
    # not, ten wake-ups a second for a window left open with nothing to do. Changed by
    # juce-7.0.5-timer-thread.patch:
    # - it waits until the first timer is due, or with no timer until one is started (which wakes it);
    # - a timer started or restarted is counted from when it is, not from the thread's last look at
    #   the clock: the thread takes the time since then from every countdown when it wakes, which
    #   made a timer started during a wait fire early by as much as the wait had lasted (up to 100 ms
    #   in the framework as it is, up to the whole of a longer wait here), and a timer started before
    #   the thread first runs (it starts from the message loop) is counted from its start too;
    # - only a timer due sooner than before is a reason to wake the thread: one called back and re-armed,
    #   or restarted further off, only waits longer, and the thread looks again when it wakes anyway.
    #   The first of these wakes came with every frame.
    # The framework's comment says the loop also keeps Time::getApproximateMillisecondCounter() fresh;
    # the message loop reads the clock before each X event instead (app/VBlankGate.cpp).
    ardavel_juce_workaround ("the timer thread's wait and countdowns (cmake/patches/juce-7.0.5-timer-thread.patch)")
    ardavel_patch_juce_file (${modulesDir} juce_events timers/juce_Timer.cpp juce-7.0.5-timer-thread.patch)

    # JUCE 7.0.5 workaround: a transport's read-ahead reads back what was played one chunk of at most
    # 2048 frames a turn, with a millisecond's sleep between turns, every 100 ms: four wake-ups of its
    # thread each time, 40 a second while playing, the most of anything once the window is minimised.
    # Changed by juce-7.0.5-read-ahead.patch to read it all back in one turn.
    ardavel_juce_workaround ("the read-ahead's turns (cmake/patches/juce-7.0.5-read-ahead.patch)")
    ardavel_patch_juce_file (${modulesDir} juce_audio_basics sources/juce_BufferingAudioSource.cpp juce-7.0.5-read-ahead.patch)
endfunction()

function (ardavel_add_juce_library)
    add_library (ArdavelJuce STATIC)

    foreach (module IN LISTS ARDAVEL_HEADLESS_JUCE_MODULES ARDAVEL_GUI_JUCE_MODULES)
        target_link_libraries (ArdavelJuce PRIVATE juce::${module})
    endforeach()

    # JUCE's own sources compile quietly: their warnings are not ours to fix.
    target_compile_definitions (ArdavelJuce PRIVATE ${ARDAVEL_JUCE_CONFIG})
    target_compile_options (ArdavelJuce PRIVATE -w)

    target_link_libraries (ArdavelJuce
        PUBLIC
            juce::juce_recommended_config_flags
            PkgConfig::ARDAVEL_SYSLIBS
            z FLAC vorbis vorbisfile vorbisenc ogg png jpeg
            pthread dl rt)

    if (ARDAVEL_FFTW)
        target_link_libraries (ArdavelJuce PUBLIC fftw3f)
    endif()

    get_target_property (modulesDir juce::juce_core INTERFACE_INCLUDE_DIRECTORIES)
    ardavel_patch_juce (${modulesDir})
    set (headlessDir ${CMAKE_BINARY_DIR}/views/juce-headless)
    file (REMOVE_RECURSE ${headlessDir})
    file (MAKE_DIRECTORY ${headlessDir})

    set (headlessAvailable "")

    foreach (module IN LISTS ARDAVEL_HEADLESS_JUCE_MODULES)
        file (CREATE_LINK ${modulesDir}/${module} ${headlessDir}/${module} SYMBOLIC)
        list (APPEND headlessAvailable JUCE_MODULE_AVAILABLE_${module}=1)
    endforeach()

    set (guiAvailable ${headlessAvailable})

    foreach (module IN LISTS ARDAVEL_GUI_JUCE_MODULES)
        list (APPEND guiAvailable JUCE_MODULE_AVAILABLE_${module}=1)
    endforeach()

    add_library (ArdavelJuceHeadless INTERFACE)
    target_include_directories (ArdavelJuceHeadless SYSTEM INTERFACE ${headlessDir})
    target_compile_definitions (ArdavelJuceHeadless INTERFACE ${ARDAVEL_JUCE_CONFIG} ${headlessAvailable})
    target_link_libraries (ArdavelJuceHeadless INTERFACE ArdavelJuce ArdavelFramework)

    add_library (ArdavelJuceGui INTERFACE)
    target_include_directories (ArdavelJuceGui SYSTEM INTERFACE ${modulesDir})
    target_compile_definitions (ArdavelJuceGui INTERFACE ${ARDAVEL_JUCE_CONFIG} ${guiAvailable})
    target_link_libraries (ArdavelJuceGui INTERFACE ArdavelJuce ArdavelFramework)
endfunction()

# The system libraries a folder uses for itself have their headers in the compiler's own
# search path, where every folder would find them. Each folder library searches first a
# folder of stand-ins for those headers, which refuse to compile unless the library links
# the system library itself or through a header that includes it.
set (ARDAVEL_WITHHELD_HEADERS_DIR ${CMAKE_BINARY_DIR}/views/withheld)

# ardavel_withhold_headers (TARGET header...): the headers of the imported TARGET, withheld
# from the libraries that do not link it.
function (ardavel_withhold_headers target)
    string (MAKE_C_IDENTIFIER "ARDAVEL_LINKS_${target}" linked)
    set_property (TARGET ${target} APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS ${linked})

    foreach (header IN LISTS ARGN)
        # Written only when it changes, so that configuring again rebuilds nothing.
        file (CONFIGURE OUTPUT ${ARDAVEL_WITHHELD_HEADERS_DIR}/${header} @ONLY CONTENT
"// Generated by ardavel_withhold_headers (cmake/ArdavelLibraries.cmake).
#pragma GCC system_header
#ifndef @linked@
#error \"<@header@> belongs to @target@, which this library does not link\"
#endif
#include_next <@header@>
")
    endforeach()
endfunction()

# ardavel_add_folder_library (NAME folder [INTERFACE] SOURCES ... PUBLIC ... PRIVATE ...)
# A library for one folder of the program. PUBLIC lists what its headers include (other
# folder libraries, one of the JUCE views, system libraries), passed on to its users;
# PRIVATE what only its .cpp files use.
function (ardavel_add_folder_library name folder)
    cmake_parse_arguments (PARSE_ARGV 2 arg "INTERFACE" "" "SOURCES;PUBLIC;PRIVATE")

    set (folderDir ${CMAKE_SOURCE_DIR}/${folder})
    set (viewDir ${CMAKE_BINARY_DIR}/views/${folder})
    file (REMOVE_RECURSE ${viewDir})
    file (MAKE_DIRECTORY ${viewDir})
    file (CREATE_LINK ${folderDir} ${viewDir}/${folder} SYMBOLIC)

    # The withheld headers' stand-ins come before the compiler's own search path, for the
    # library and for everything that links it.
    if (arg_INTERFACE)
        if (arg_PRIVATE OR arg_SOURCES)
            message (FATAL_ERROR "${name}: a header-only library has no sources and nothing PRIVATE")
        endif()

        add_library (${name} INTERFACE)
        target_include_directories (${name} BEFORE INTERFACE ${ARDAVEL_WITHHELD_HEADERS_DIR})
        target_include_directories (${name} INTERFACE ${viewDir})
        target_link_libraries (${name} INTERFACE ${arg_PUBLIC})
    else()
        add_library (${name} STATIC ${arg_SOURCES})
        target_include_directories (${name} BEFORE PUBLIC ${ARDAVEL_WITHHELD_HEADERS_DIR})
        target_include_directories (${name} PUBLIC ${viewDir})
        target_link_libraries (${name} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE} ardavel_warnings)
    endif()
endfunction()
