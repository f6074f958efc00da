# Cross-compiles for 64-bit Windows with clang and lld, against the headers and libraries of
# Debian's MinGW-w64 GCC (posix thread model): the same run-time DLLs as the GCC build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OSTREL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${OSTREL_MINGW_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${OSTREL_MINGW_PREFIX})
set(CMAKE_RC_COMPILER ${OSTREL_MINGW_PREFIX}-windres)
# The MinGW binutils archive COFF objects; LLVM's own archiver is not part of Debian's clang package.
set(CMAKE_AR ${OSTREL_MINGW_PREFIX}-ar)
set(CMAKE_RANLIB ${OSTREL_MINGW_PREFIX}-ranlib)
set(CMAKE_SYSROOT /usr/${OSTREL_MINGW_PREFIX})

# Clang looks for GCC's libraries in a directory named after a plain version number; Debian's is
# named after the thread model too (12-posix), so clang would find no C++ library of its own. GCC
# tells where its libraries and C++ headers are.
execute_process(COMMAND ${OSTREL_MINGW_PREFIX}-g++-posix -print-file-name=libstdc++.a
                OUTPUT_VARIABLE OSTREL_MINGW_GCC_LIBSTDCXX OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(OSTREL_MINGW_GCC_DIR "${OSTREL_MINGW_GCC_LIBSTDCXX}" DIRECTORY)
get_filename_component(OSTREL_MINGW_GCC_DIR "${OSTREL_MINGW_GCC_DIR}" REALPATH)
if(NOT IS_DIRECTORY "${OSTREL_MINGW_GCC_DIR}/include/c++")
    message(FATAL_ERROR "no C++ headers of ${OSTREL_MINGW_PREFIX}-g++-posix found")
endif()
set(OSTREL_MINGW_CXX_INCLUDE ${OSTREL_MINGW_GCC_DIR}/include/c++)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
    ${OSTREL_MINGW_CXX_INCLUDE}
    ${OSTREL_MINGW_CXX_INCLUDE}/${OSTREL_MINGW_PREFIX}
    ${OSTREL_MINGW_CXX_INCLUDE}/backward)
# GCC keeps thread-local variables in emulated TLS on this target, libstdc++'s too (call_once
# uses them), so clang must reach them the same way.
set(CMAKE_C_FLAGS_INIT -femulated-tls)
set(CMAKE_CXX_FLAGS_INIT -femulated-tls)
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -pthread -L${OSTREL_MINGW_GCC_DIR}")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${OSTREL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
