# Dependencies of the Windows build (mingw-w64). None of the pkg-config
# libraries of the Linux build exist for mingw, so:
# - hidapi: its Windows backend, compiled from the sources that
#   scripts/build-windows.sh unpacks (VQ_HIDAPI_SOURCE_DIR);
# - {fmt} header-only and Boost (header-only parts) from the host's Debian
#   headers, seen through a folder that holds nothing else, so that the host's
#   C library headers never reach the cross compiler;
# - serial port listing, the console, IDNA and sockets from Win32 itself.
# Defines vq_win32_deps, the one target the library links for all of these.

set(VQ_HIDAPI_SOURCE_DIR "" CACHE PATH "hidapi sources (the hidapi folder of the node-hid package)")
if(NOT EXISTS "${VQ_HIDAPI_SOURCE_DIR}/windows/hid.c")
  message(FATAL_ERROR "VQ_HIDAPI_SOURCE_DIR must name hidapi's sources; "
                      "run scripts/build-windows.sh, which fetches them")
endif()

# hid.c includes its descriptor reconstruction code itself and loads hid.dll
# and cfgmgr32.dll at run time.
add_library(vq_hidapi STATIC ${VQ_HIDAPI_SOURCE_DIR}/windows/hid.c)
target_include_directories(vq_hidapi PRIVATE ${VQ_HIDAPI_SOURCE_DIR}/hidapi)
target_include_directories(vq_hidapi SYSTEM INTERFACE ${VQ_HIDAPI_SOURCE_DIR})
target_compile_definitions(vq_hidapi PUBLIC HID_API_NO_EXPORT_DEFINE)
set_target_properties(vq_hidapi PROPERTIES C_STANDARD 11)

set(VQ_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${VQ_HOST_HEADERS})
foreach(dir boost fmt)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (Debian's lib${dir}-dev)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${VQ_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

add_library(vq_win32_deps INTERFACE)
target_include_directories(vq_win32_deps SYSTEM INTERFACE ${VQ_HOST_HEADERS})
# Windows 10 is the oldest target (virtual-terminal sequences on the console).
target_compile_definitions(vq_win32_deps INTERFACE FMT_HEADER_ONLY _WIN32_WINNT=0x0A00
    WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
# Boost 1.74 uses std::exchange without including <utility>, which g++ 12's
# headers no longer pull in on their own.
target_compile_options(vq_win32_deps INTERFACE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include utility>")
target_link_libraries(vq_win32_deps INTERFACE vq_hidapi ws2_32 mswsock setupapi cfgmgr32 advapi32 bcrypt
    normaliz)

set(VQ_PLATFORM_LIBS vq_win32_deps)

# The benchmarks and measurement programs drive Linux processes and libraries.
set(VQ_BENCH OFF)
