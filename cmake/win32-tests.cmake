# The unit tests of the Windows build, cross-compiled with GoogleTest from
# Debian's googletest source package and run through wine (ctest, or
# scripts/test-windows.sh). Only the tests listed here are built: the others
# need what only Linux has here (pseudo-terminals, LD_PRELOAD, POSIX signals
# and file modes, SDL) and run in the Linux build.
enable_testing()

set(VQ_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${VQ_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "${VQ_GOOGLETEST_SOURCE_DIR} is missing (Debian's googletest)")
endif()
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${VQ_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(VQ_PORTABLE_UNIT_TESTS
    bridge_loop_test
    byte_text_test
    cli_test
    console_report_test
    crypto_test
    dashboard_keys_test
    dashboard_machine_test
    dashboard_render_test
    dashboard_runtime_test
    dashboard_state_test
    frame_age_guard_test
    frame_test
    gamepad_test
    freshness_tokens_test
    hid_test
    link_auth_test
    link_health_test
    mailbox_test
    mapping_test
    normalize_target_test
    receiver_answer_address_test
    receiver_slot_test
    receiver_telemetry_relay_test
    recording_test
    relayed_telemetry_test
    telemetry_reading_test
    report_test
    sender_path_choice_test
    session_telemetry_test
    sender_telemetry_test
    serial_queue_age_test
    url_test
    url_wpt_test)
set(VQ_WIN32_TEST_SOURCES)
foreach(name ${VQ_PORTABLE_UNIT_TESTS})
  list(APPEND VQ_WIN32_TEST_SOURCES ${PROJECT_SOURCE_DIR}/tests/unit/${name}.cpp)
endforeach()
# Tests of the Windows platform code, and the Windows side of the test support.
file(GLOB VQ_WIN32_ONLY_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/win32/*.cpp)

add_executable(velquarin_tests ${VQ_WIN32_TEST_SOURCES} ${VQ_WIN32_ONLY_TEST_SOURCES})
target_compile_options(velquarin_tests PRIVATE ${VQ_WARNINGS} ${VQ_TEST_CODE_FLAGS})
foreach(library gtest gtest_main gmock)
  target_compile_options(${library} PRIVATE ${VQ_TEST_CODE_FLAGS})
endforeach()
target_include_directories(velquarin_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(velquarin_tests PRIVATE
    VQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(velquarin_tests PRIVATE velquarin gtest gtest_main gmock)

# Cases of the portable tests left out here. One checks the POSIX build's own
# wording of a system error; tests/win32 checks the Windows form:
# - a recording that cannot be created ends in strerror's text, not
#   FormatMessage's (RecordingFileWin32.*).
# And one case whose bound rests on thread scheduling: under wine on a busy
# machine a worker thread may stall for several milliseconds between its last
# step and its end, so the UI draws more frames than the bound in the meantime
# (seen in about one run in five); the Linux build runs it.
set(VQ_WIN32_EXCLUDED_CASES
    RecordingFile.AFileThatCannotBeCreatedIsAnErrorNamingIt
    DashboardUi.WorkerErrorEndsTheDashboardWithinOneCycle)
list(JOIN VQ_WIN32_EXCLUDED_CASES ":" VQ_WIN32_EXCLUDED_FILTER)

# One CTest entry for the whole binary: discovering the cases would start wine
# at build time.
add_test(NAME velquarin_tests_wine COMMAND velquarin_tests
    --gtest_filter=-${VQ_WIN32_EXCLUDED_FILTER})
set_tests_properties(velquarin_tests_wine PROPERTIES TIMEOUT 300
    ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine;WINEDEBUG=-all")

# The dashboard with a silent stand-in controller, for the console end-to-end
# test under wine (tests/e2e/windows_e2e_test.cpp).
add_executable(vq_console_dashboard ${PROJECT_SOURCE_DIR}/tests/win32_programs/console_dashboard.cpp)
target_compile_options(vq_console_dashboard PRIVATE ${VQ_WARNINGS} ${VQ_TEST_CODE_FLAGS})
target_link_libraries(vq_console_dashboard PRIVATE velquarin)
