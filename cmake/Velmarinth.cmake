# Helpers shared by every subsystem's CMakeLists.txt.

set(VELMARINTH_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python with the Debian test modules")

# velmarinth_library(<target> SOURCES ... [LIBS ...])
# A subsystem library; the project root is on the include path so that
# includes name their subsystem ("airplay/AirPlayServer.h").
function(velmarinth_library target)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
endfunction()

# velmarinth_qt_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ENV ...])
# A Qt Test executable registered with CTest. Tests run with the offscreen
# platform and a private HOME/XDG tree (see tests/support/TestMain.h).
function(velmarinth_qt_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE velmarinth_testsupport Qt6::Test ${ARG_LIBS})
    add_test(NAME ${name} COMMAND ${name})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    # Under a sanitizer the first report fails the test. Tests that start
    # helper processes (ffmpeg, Python peers, PulseAudio) fork from a
    # threaded process, which TSan refuses unless told otherwise.
    if(VELMARINTH_SANITIZE MATCHES "thread")
        list(APPEND ARG_ENV "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 die_after_fork=0")
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${ARG_TIMEOUT}
        LABELS "${ARG_LABELS}"
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMARINTH_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMARINTH_BINARY_DIR=${PROJECT_BINARY_DIR};VELMARINTH_PYTHON=${VELMARINTH_PYTHON};${ARG_ENV}")
endfunction()

# velmarinth_bench(<name> SOURCES ... [LIBS ...])
function(velmarinth_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    find_package(benchmark REQUIRED)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE benchmark::benchmark ${ARG_LIBS})
endfunction()
