# Helpers shared by every subsystem's CMakeLists.txt.

set(VELMARINTH_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python with the Debian test modules")

# Unity builds: each product library compiles its sources in batches of
# VELMARINTH_UNITY_BATCH files, one translation unit per batch, so the
# headers they share are parsed once per batch instead of once per file.
# Files of a library share a batch: their file-local names must differ (a
# helper two files need goes in an internal `_p.h` header of the library),
# and a file that cannot share one is marked SKIP_UNITY_BUILD_INCLUSION in
# its library's CMakeLists.txt, with the reason. Which files share a batch
# moves whenever a file is added, so -DVELMARINTH_UNITY=OFF (every file on
# its own) is worth a build now and then, to find a missing include that an
# earlier file of a batch hid.
# Eight files a batch: with gcc and the precompiled headers, a cold build of
# the libraries then takes about 40 % less CPU than file by file; sixteen
# save only a few points more, but an edit to one file recompiles twice as
# much, at the desk and in a CI build that takes the rest from the cache.
option(VELMARINTH_UNITY "Build the product libraries in batches" ON)
set(VELMARINTH_UNITY_BATCH 8 CACHE STRING "Source files per batch")

# velmarinth_library(<target> SOURCES ... [LIBS ...])
# A subsystem library; the project root is on the include path so that
# includes name their subsystem ("airplay/AirPlayServer.h").
function(velmarinth_library target)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
    velmarinth_library_pch(${target})
    if(VELMARINTH_UNITY)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMARINTH_UNITY_BATCH})
        # gcc takes the sources a batch includes for headers, and warns of
        # each class there with a member of a file-local (anonymous
        # namespace) type, which in a source file is as intended.
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
        endif()
    endif()
endfunction()

# Precompiled headers. Most of a translation unit's compile time here is
# spent parsing Qt's and the standard library's headers, the same ones in
# every file: each library parses them once for all its files, and every
# test program takes one shared set (see tests/support/CMakeLists.txt).
# A header a file uses is still included by the file itself: the
# precompiled set only saves the parse (VELMARINTH_PCH=OFF builds without).
set(VELMARINTH_PCH_CORE_HEADERS
    <algorithm> <atomic> <cstdint> <cstring> <functional> <memory> <mutex> <optional> <string> <vector>
    <QtCore/QObject> <QtCore/QString> <QtCore/QByteArray> <QtCore/QList> <QtCore/QHash> <QtCore/QMap>
    <QtCore/QVariant> <QtCore/QDebug> <QtCore/QLoggingCategory> <QtCore/QFile> <QtCore/QDir>
    <QtCore/QFileInfo> <QtCore/QJsonDocument> <QtCore/QJsonObject> <QtCore/QJsonArray> <QtCore/QTimer>
    <QtCore/QDateTime> <QtCore/QElapsedTimer> <QtCore/QPointer> <QtCore/QMutex>)

# The headers every test program parses (velmarinth_qt_test), beside the
# libraries' set.
set(VELMARINTH_TEST_PCH_HEADERS ${VELMARINTH_PCH_CORE_HEADERS}
    <cmath> <limits> <thread>
    <QtCore/QCoreApplication> <QtCore/QProcess> <QtCore/QRandomGenerator> <QtCore/QRegularExpression>
    <QtCore/QStandardPaths> <QtCore/QTemporaryDir> <QtCore/QThread>
    <QtGui/QColor> <QtGui/QImage> <QtGui/QPainter>
    <QtWidgets/QApplication> <QtWidgets/QLabel> <QtWidgets/QWidget>
    <QtTest/QSignalSpy> <QtTest/QTest>
    # Every test's main (tests/support/TestMain.h) includes Qt Test's module
    # header, which brings all of QtCore: parsed once here, not in each test.
    <QtTest/QtTest>)

# clang's precompiled headers hold the absolute paths of the tree that made
# them, and so do the commands that use them: a compiler cache cannot share
# them, or anything compiled with them, between two clones (CI builds a
# fresh one in another folder). With clang and ccache the same headers are
# forced into each file instead (-include): every file sees what it saw with
# the precompiled set, a cold build parses them again, and a clone of a
# built commit takes everything from the cache.
# The tests' one shared set is the exception: its headers are all the
# standard library's and Qt's, so cmake/relocatable-pch.py can make it the
# same bytes in every clone, and the hundreds of test files compiled with
# it (most of the sanitizer tree) parse neither it nor Qt Test's module
# header again.
set(VELMARINTH_PCH_FORCE_INCLUDE OFF)
set(VELMARINTH_TEST_PCH_RELOCATABLE OFF)
if(VELMARINTH_PCH AND CCACHE_PROGRAM AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(VELMARINTH_PCH_FORCE_INCLUDE ON)
    set(VELMARINTH_TEST_PCH_RELOCATABLE ON)
endif()

# velmarinth_force_include(<target> <header>...)
# The headers, each as `-include`, into the target's C++ files.
function(velmarinth_force_include target)
    foreach(h ${ARGN})
        string(REGEX REPLACE "^<(.*)>$" "\\1" name "${h}")
        target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${name}>")
    endforeach()
endfunction()

function(velmarinth_library_pch target)
    if(NOT VELMARINTH_PCH)
        return()
    endif()
    # Only what every library can see: the standard library and QtCore
    # (everything here links Qt6::Core, directly or through a lower layer).
    if(VELMARINTH_PCH_FORCE_INCLUDE)
        velmarinth_force_include(${target} ${VELMARINTH_PCH_CORE_HEADERS})
        return()
    endif()
    set(headers)
    foreach(h ${VELMARINTH_PCH_CORE_HEADERS})
        list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
    endforeach()
    target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# velmarinth_sanitizer_env(<var> [LEAKS_UNCHECKED])
# Appends to the list <var> the options a test runs with under the
# sanitizers of this build: the first report fails the test. Tests that start
# helper processes (ffmpeg, Python peers, PulseAudio) fork from a threaded
# process, which TSan refuses unless told otherwise; reports in Qt's own code
# that TSan cannot judge are listed in tests/tsan.supp. Leaks count too, and
# what the system libraries keep until exit is listed in tests/lsan.supp.
# LEAKS_UNCHECKED is for tests that bring up the desktop's own stacks (X11 and
# D-Bus, Mesa's OpenGL driver, GStreamer): their allocations kept until exit
# cannot be told apart from ours, because the leak checker cannot walk stacks
# through those libraries and Mesa's driver is unloaded before it runs. Memory
# errors are still caught there.
function(velmarinth_sanitizer_env var)
    cmake_parse_arguments(ARG "LEAKS_UNCHECKED" "" "" ${ARGN})
    set(env ${${var}})
    if(VELMARINTH_SANITIZE MATCHES "thread")
        list(APPEND env "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
    endif()
    if(VELMARINTH_SANITIZE MATCHES "address")
        if(ARG_LEAKS_UNCHECKED)
            set(leaks 0)
        else()
            set(leaks 1)
        endif()
        list(APPEND env "ASAN_OPTIONS=detect_leaks=${leaks}:halt_on_error=1:detect_stack_use_after_return=0"
                        "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
    endif()
    if(VELMARINTH_SANITIZE MATCHES "undefined")
        list(APPEND env "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
    endif()
    set(${var} ${env} PARENT_SCOPE)
endfunction()

# The longest tests, with about the seconds each takes. CTest starts the
# costliest tests first, from the times it measured in earlier runs of the
# same tree; a fresh tree (CI) has none yet, and a long test that happens to
# start last would leave the other cores idle while it runs. The measured
# times take over after the first run.
set(VELMARINTH_TEST_COSTS
    test_capture_desktop_capture 140
    tst_video_decoder 120
    tst_export_ffmpeg 105
    tst_video_pipeline 60
    test_airplay_pair_setup 60
    test_airplay_mdns_responder 55
    tst_video_receiver 50
    test_airplay_discovery_avahi 45
    tst_composite_export 45
    test_capture_mirror_take 45
    tst_video_bitstream 40
    tst_presenter_gl_dpr2 38
    test_airplay_setup 38
    tst_mirror_frames 35
    tst_video_exporter 35
    test_capture_mirror_take_faults 33
    tst_window_keys 32)

# velmarinth_test_cost(<test>)
# Gives <test> its cost from VELMARINTH_TEST_COSTS, when listed there.
function(velmarinth_test_cost name)
    list(FIND VELMARINTH_TEST_COSTS ${name} at)
    if(at GREATER_EQUAL 0)
        math(EXPR at "${at} + 1")
        list(GET VELMARINTH_TEST_COSTS ${at} cost)
        set_tests_properties(${name} PROPERTIES COST ${cost})
    endif()
endfunction()

# velmarinth_test_optimization(<target>)
# Test programs are compiled without optimisation: their code is checks and
# set-up around the libraries (which keep the build type's level, as does
# the test support library with its signal analysis), and a test file then
# compiles in about two thirds of the time it takes at -O1 with clang's
# sanitizers, a tenth less with gcc. The tests' shared precompiled set takes
# the same level, since a set is only used by files compiled like it.
function(velmarinth_test_optimization target)
    if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
        target_compile_options(${target} PRIVATE -O0)
    endif()
endfunction()

# velmarinth_test_moc(<target> <sources>...)
# A test program declares its QObject classes in its own .cpp and includes
# the moc output ("tst_x.moc"). AUTOMOC would run moc over that file with
# every include path of the target, so moc reads all of Qt's headers the
# file includes, several seconds per test and the largest single cost of
# building the tests. moc needs only the project's own headers from there
# (the metatypes they declare decide what the output registers), so the
# test's own moc step gets the target's definitions and its include paths
# without the system ones; the depfile moc writes keeps it current when one
# of those headers changes. Headers of the test with QObject classes stay
# with AUTOMOC.
function(velmarinth_test_moc target)
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_moc")
    # Not the folders moc's outputs go to: moc follows the test's include of
    # its own output, and a depfile naming the output would make it its own
    # dependency.
    set(includes "$<REMOVE_DUPLICATES:$<FILTER:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,EXCLUDE,^/usr/|_moc$|_autogen/include$>>")
    set(defines "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
    set(outputs)
    foreach(src ${ARGN})
        get_filename_component(path "${src}" ABSOLUTE)
        if(NOT path MATCHES "\\.cpp$" OR NOT EXISTS "${path}")
            continue()
        endif()
        file(STRINGS "${path}" lines REGEX "^#include \"[^\"/]+\\.moc\"")
        foreach(line ${lines})
            string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" mocName "${line}")
            set(out "${dir}/${mocName}")
            # A tree built before this step existed still holds AUTOMOC's
            # copy in the target's autogen include folder, which comes
            # first on the include path: it goes, or it would be used.
            add_custom_command(OUTPUT "${out}"
                COMMAND "${CMAKE_COMMAND}" -E rm -f "${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/include/${mocName}"
                COMMAND Qt6::moc "$<$<BOOL:${defines}>:-D$<JOIN:${defines},;-D>>"
                        "-I$<JOIN:${includes},;-I>" --output-dep-file --dep-file-path "${out}.d"
                        "${path}" -o "${out}"
                DEPENDS "${path}" Qt6::moc
                DEPFILE "${out}.d"
                COMMENT "moc ${mocName}"
                COMMAND_EXPAND_LISTS VERBATIM)
            set_source_files_properties("${path}" PROPERTIES SKIP_AUTOMOC ON)
            list(APPEND outputs "${out}")
        endforeach()
    endforeach()
    if(outputs)
        # A target of its own: custom commands among the program's sources
        # would wait for every library it links, and the tests' compiles
        # behind them.
        add_custom_target(${target}_moc DEPENDS ${outputs})
        add_dependencies(${target} ${target}_moc)
        target_include_directories(${target} PRIVATE "${dir}")
    endif()
endfunction()

# velmarinth_hang_guard(<var>)
# A test's timeout is a hang guard: under the sanitizers every step costs
# several times more (the controller's longer tests take three minutes of
# their five alone), and a small machine runs other tests beside. <var>
# (seconds) is tripled in a sanitizer build.
function(velmarinth_hang_guard var)
    if(VELMARINTH_SANITIZE)
        math(EXPR scaled "${${var}} * 3")
        set(${var} ${scaled} PARENT_SCOPE)
    endif()
endfunction()

# velmarinth_tsan_spawn(<target>)
# In a ThreadSanitizer build, child processes of <target> start through the
# detector's own fork (tests/support/TsanProcessSpawn.cpp says why).
function(velmarinth_tsan_spawn target)
    if(VELMARINTH_SANITIZE MATCHES "thread")
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/TsanProcessSpawn.cpp)
        target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
    endif()
endfunction()

# The tests of the readers of outside input: what a phone, a peer, the web
# service, a file on disk or a local client sends. They carry the label
# "parsers"; with "threads", it is the half of the sanitizer suite a machine
# with few cores runs (make test-both).
set(VELMARINTH_PARSER_TESTS
    test_airplay_plist test_airplay_tlv8 test_airplay_server_framing test_airplay_server_dispatch
    test_airplay_control_channel test_airplay_pair_setup test_airplay_pair_setup_pin test_airplay_pair_verify
    test_airplay_setup test_airplay_timing_server test_airplay_mdns_responder
    tst_stream_setup tst_video_bitstream tst_video_receiver tst_audio_receiver tst_audio_codec_config
    tst_media_probe tst_layer_decoders tst_libav_frame_source
    tst_sse_client tst_ai_service tst_api_client tst_oauth_signin
    test_archive_hostile_session_folders test_archive_overlay_event_log test_archive_session_recap
    test_archive_session_archive test_archive_video_chapters
    tst_click_log tst_session_file tst_project_file tst_cursor_track
    tst_edit_reply_reader tst_edit_command_parser tst_edit_language_roundtrip
    tst_local_api tst_urlscheme tst_settings tst_updater)

# velmarinth_qt_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ENV ...] [LEAKS_UNCHECKED])
# A Qt Test executable registered with CTest. Tests run with the offscreen
# platform and a private HOME/XDG tree (see tests/support/TestMain.h);
# LEAKS_UNCHECKED as for velmarinth_sanitizer_env.
function(velmarinth_qt_test name)
    cmake_parse_arguments(ARG "LEAKS_UNCHECKED" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE velmarinth_testsupport Qt6::Test ${ARG_LIBS})
    velmarinth_tsan_spawn(${name})
    velmarinth_test_moc(${name} ${ARG_SOURCES})
    velmarinth_test_optimization(${name})
    if(VELMARINTH_PCH)
        # -pthread as the shared set was made with it: some libraries' own
        # flags (GLib's) bring it, and clang refuses a set made without it.
        target_compile_options(${name} PRIVATE -pthread)
        if(VELMARINTH_TEST_PCH_RELOCATABLE)
            # The set by its path alone, as the driver's -include-pch: the
            # compiler cache rewrites that path relative to the clone, but
            # not the header path CMake's own reuse adds behind -Xclang,
            # which would make every clone's files hash apart.
            target_compile_options(${name} PRIVATE "SHELL:-include-pch ${VELMARINTH_TEST_PCH_FILE}")
            add_dependencies(${name} velmarinth_test_pch)
            foreach(src ${ARG_SOURCES})
                get_filename_component(path "${src}" ABSOLUTE)
                if(path MATCHES "\\.cpp$")
                    set_property(SOURCE "${path}" APPEND PROPERTY OBJECT_DEPENDS "${VELMARINTH_TEST_PCH_FILE}")
                endif()
            endforeach()
        else()
            target_precompile_headers(${name} REUSE_FROM velmarinth_test_pch)
        endif()
        # A test includes its own moc output, so the file AUTOMOC adds to
        # every target holds next to nothing: loading the precompiled set
        # (some 200 MB with gcc) is all its compile would cost.
        set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp"
                                    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    velmarinth_hang_guard(ARG_TIMEOUT)
    if(ARG_LEAKS_UNCHECKED)
        velmarinth_sanitizer_env(ARG_ENV LEAKS_UNCHECKED)
    else()
        velmarinth_sanitizer_env(ARG_ENV)
    endif()
    # Qt Test's own watchdog ends a test function after five minutes; one
    # function of a long test may take that on a busy, sanitized run, so the
    # watchdog waits as long as CTest gives the whole program.
    math(EXPR function_timeout_ms "${ARG_TIMEOUT} * 1000")
    if(name IN_LIST VELMARINTH_PARSER_TESTS)
        list(APPEND ARG_LABELS parsers)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${ARG_TIMEOUT}
        LABELS "${ARG_LABELS}"
        FIXTURES_REQUIRED test_processes
        ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=${function_timeout_ms};QT_QPA_PLATFORM=offscreen;VELMARINTH_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMARINTH_BINARY_DIR=${PROJECT_BINARY_DIR};VELMARINTH_PYTHON=${VELMARINTH_PYTHON};${ARG_ENV}")
    velmarinth_test_cost(${name})
endfunction()

# velmarinth_bench(<name> SOURCES ... [LIBS ...])
# Benchmarks are built only when asked (`make bench`, or the target
# velmarinth_benchmarks), never by the default build that `make test` runs.
function(velmarinth_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    find_package(benchmark REQUIRED)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE benchmark::benchmark ${ARG_LIBS})
    add_dependencies(velmarinth_benchmarks ${name})
endfunction()

# velmarinth_fuzz(<name> SOURCES ... [LIBS ...] [OPTIONS ...])
# A libFuzzer target (only with -DVELMARINTH_FUZZ=ON). Its seed corpus is
# fuzz/corpus/<name>/ and, when present, its dictionary fuzz/dict/<name>.dict.
# Registered with CTest (label "fuzz") as one bounded run of
# VELMARINTH_FUZZ_RUNS inputs or VELMARINTH_FUZZ_SECONDS seconds, whichever
# ends first; new inputs go to <build>/fuzz-work/<name>/corpus, crashes to
# <build>/fuzz-work/<name>/artifacts. OPTIONS are further libFuzzer flags
# of that target (a later -rss_limit_mb wins over the default).
function(velmarinth_fuzz name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;OPTIONS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    # The shared process set-up (fuzz/support/FuzzSupport.h) gives every
    # target the program's application identity, which the shell holds.
    target_link_libraries(${name} PRIVATE velmarinth_shell ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(velmarinth_fuzz_targets ${name})

    set(seeds "${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}")
    set(work "${PROJECT_BINARY_DIR}/fuzz-work/${name}")
    file(MAKE_DIRECTORY "${work}/corpus" "${work}/artifacts")
    set(args -runs=${VELMARINTH_FUZZ_RUNS} -max_total_time=${VELMARINTH_FUZZ_SECONDS} -timeout=10
             -rss_limit_mb=2048 -print_final_stats=1 "-artifact_prefix=${work}/artifacts/" ${ARG_OPTIONS})
    if(EXISTS "${PROJECT_SOURCE_DIR}/fuzz/dict/${name}.dict")
        list(APPEND args "-dict=${PROJECT_SOURCE_DIR}/fuzz/dict/${name}.dict")
    endif()
    add_test(NAME ${name} COMMAND ${name} ${args} "${work}/corpus" "${seeds}")
    math(EXPR timeout "${VELMARINTH_FUZZ_SECONDS} + 120")
    set_tests_properties(${name} PROPERTIES
        LABELS fuzz
        TIMEOUT ${timeout}
        FIXTURES_REQUIRED test_processes
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=64;UBSAN_OPTIONS=print_stacktrace=1;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
endfunction()
