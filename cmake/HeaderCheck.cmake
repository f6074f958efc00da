# Header hygiene: every public header compiles on its own and before or after any other, with
# every warning an error, the way an application includes them (dllimport, no WIN32_LEAN_AND_MEAN,
# no NOMINMAX).
#
# One translation unit per header H: H first, then every other header. H first shows that H
# includes what it needs; every other header K following H shows that H leaves nothing behind that
# breaks K (windows.h before winsock2.h is the case seen in practice). So every ordered pair (H, K)
# is compiled with H before K in N units instead of N * N. A header between H and K could only hide
# a fault of the pair by showing it itself, since no header undoes what H included or defined.
#
# The list is globbed when the build is configured (and again when a header comes or goes), so
# new headers are checked without an edit.
set(ostrel_check_default OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    set(ostrel_check_default ON)
endif()
option(OSTREL_CHECK_HEADERS "Build the header order check with the tests" ${ostrel_check_default})

if(OSTREL_CHECK_HEADERS)
    # Every public header under ostrel/ (ostrel/, ostrel/io/, ostrel/io/_win32/ and any directory to
    # come; internal/ directories hold the library's own).
    file(GLOB_RECURSE ostrel_check_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
         ${PROJECT_SOURCE_DIR}/ostrel/*.h)
    list(FILTER ostrel_check_headers EXCLUDE REGEX "/internal/")
    list(APPEND ostrel_check_headers ostrel/Version.h)
    list(SORT ostrel_check_headers)

    # ostrel/ostrel.h includes the whole interface: a header it misses fails the configure.
    file(READ ${PROJECT_SOURCE_DIR}/ostrel/ostrel.h ostrel_umbrella)
    foreach(header IN LISTS ostrel_check_headers)
        if(NOT header STREQUAL "ostrel/ostrel.h")
            string(FIND "${ostrel_umbrella}" "#include \"${header}\"" at)
            if(at EQUAL -1)
                message(SEND_ERROR "ostrel/ostrel.h does not include ${header}")
            endif()
        endif()
    endforeach()

    set(ostrel_check_sources)
    foreach(first IN LISTS ostrel_check_headers)
        string(MAKE_C_IDENTIFIER ${first} unit)
        set(content "// Generated: ${first} first, then every other public header.\n")
        string(APPEND content "#include \"${first}\"\n")
        foreach(other IN LISTS ostrel_check_headers)
            if(NOT other STREQUAL first)
                string(APPEND content "#include \"${other}\"\n")
            endif()
        endforeach()
        # Written only when it changes, so that a new configure does not rebuild the check.
        set(source ${PROJECT_BINARY_DIR}/header-check/${unit}.cpp)
        file(CONFIGURE OUTPUT ${source} CONTENT "${content}" @ONLY)
        list(APPEND ostrel_check_sources ${source})
    endforeach()

    file(GLOB stale ${PROJECT_BINARY_DIR}/header-check/*.cpp)
    list(REMOVE_ITEM stale ${ostrel_check_sources})
    if(stale)
        file(REMOVE ${stale})
    endif()

    add_library(ostrel_header_check OBJECT ${ostrel_check_sources})
    target_link_libraries(ostrel_header_check PRIVATE ostrel)
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_compile_options(ostrel_header_check PRIVATE -Wall -Wextra -Wpedantic -Werror)
    elseif(MSVC)
        target_compile_options(ostrel_header_check PRIVATE /W4 /WX /wd4251 /wd4275)
    endif()
endif()
