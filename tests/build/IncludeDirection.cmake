# Every include in the tree names a folder and a file in it, never a way out of a folder:
# no path with a ".." in it ("../", "./../", "formats/../player/"). Read when the test runs,
# so an include added after configuring is checked too.
#
# cmake -DSOURCE_DIR=... [-DFILES=a;b] [-DSKIP=dir;dir] -P IncludeDirection.cmake
# Without FILES, checks every .h, .c and .cpp under SOURCE_DIR but its build trees, hidden
# folders and the SKIP folders.

if (NOT FILES)
    file (GLOB topLevel RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)

    foreach (entry IN LISTS topLevel)
        if (IS_DIRECTORY ${SOURCE_DIR}/${entry} AND NOT entry MATCHES "^(\\.|build)")
            file (GLOB_RECURSE found ${SOURCE_DIR}/${entry}/*.h ${SOURCE_DIR}/${entry}/*.c ${SOURCE_DIR}/${entry}/*.cpp)
            list (APPEND FILES ${found})
        endif()
    endforeach()

    foreach (skipped IN LISTS SKIP)
        list (FILTER FILES EXCLUDE REGEX "^${SOURCE_DIR}/${skipped}/")
    endforeach()
endif()

list (LENGTH FILES count)

if (count EQUAL 0)
    message (FATAL_ERROR "no files to check under ${SOURCE_DIR}")
endif()

set (climbing 0)

foreach (f IN LISTS FILES)
    file (STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include")

    foreach (line IN LISTS includes)
        if (line MATCHES "^[ \t]*#[ \t]*include(_next)?[ \t]*[<\"]([^>\"]*)[>\"]")
            set (included ${CMAKE_MATCH_2})

            if ("/${included}/" MATCHES "/\\.\\./")
                file (RELATIVE_PATH shown ${SOURCE_DIR} ${f})
                message ("${shown}: \"${included}\" climbs out of its folder; include \"folder/File.h\" and link that folder's library instead")
                math (EXPR climbing "${climbing} + 1")
            endif()
        endif()
    endforeach()
endforeach()

if (climbing GREATER 0)
    message (FATAL_ERROR "${climbing} include(s) climb out of their folder")
endif()

message ("${count} files, no include climbs out of its folder")
