# Module helpers: a module is a folder whose *.cpp files form one static
# library, with its GoogleTest cases in tests/ and benchmarks in bench/.

# Adds every sub-folder (depth first, sorted) of ROOT that holds a CMakeLists.txt.
function(tw_add_module_tree root)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${root})
    return()
  endif()
  if(EXISTS ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt)
    add_subdirectory(${root})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${root}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${child} AND NOT child MATCHES "/(tests|bench)$")
      tw_add_module_tree(${child})
    endif()
  endforeach()
endfunction()

# Headers that many sources read, compiled once and reused: GoogleTest and
# the standard headers every test reads, and the Qt widget headers of the
# desktop modules. Their owners are programs of their own with no
# definitions, as a precompiled header serves only where the macros it was
# made with stand alike (the tests' own, such as TW_TEST_DATA_DIR, differ);
# each set of Qt libraries defines macros of its own, and code that links Qt
# is built as position-independent code, so each has an owner of its own.
set(TW_STD_HEADERS <algorithm> <atomic> <chrono> <cstdint> <cstring> <functional> <map>
    <memory> <mutex> <optional> <set> <string> <string_view> <thread> <vector>)
set(TW_QT_WIDGETS_HEADERS <QApplication> <QLabel> <QTimer> <QPushButton> <QLineEdit> <QPainter> <QAction>
    <QVBoxLayout> <QHBoxLayout> <QComboBox> <QCheckBox> <QWidget> <QToolButton> <QListWidget> <QImage>
    <QDialog> <QMouseEvent> <QPixmap> <QHeaderView> <QSpinBox> <QTreeWidget> <QTabWidget> <QMenu>
    <QMessageBox> <QMainWindow>)
# tw_add_headers_owner(NAME OPT [LIBRARY] LIBS libs... HEADERS headers...):
# a program, or with LIBRARY a static library, compiled as those that reuse
# its headers are (with OPT, unless empty).
function(tw_add_headers_owner name opt)
  cmake_parse_arguments(O "LIBRARY" "" "LIBS;HEADERS" ${ARGN})
  file(WRITE ${CMAKE_BINARY_DIR}/${name}.cpp "int main() { return 0; }\n")
  if(O_LIBRARY)
    add_library(${name} STATIC ${CMAKE_BINARY_DIR}/${name}.cpp)
    set_target_properties(${name} PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  else()
    add_executable(${name} ${CMAKE_BINARY_DIR}/${name}.cpp)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  endif()
  target_link_libraries(${name} PRIVATE Threads::Threads ${O_LIBS})
  if(opt)
    target_compile_options(${name} PRIVATE ${opt})
  endif()
  target_precompile_headers(${name} PRIVATE ${O_HEADERS})
  # Clang stamps a precompiled header with the times of the headers it read
  # and refuses it where they differ: without the stamp, one that the
  # compiler cache restores into a new clone serves there too.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

function(tw_add_common_headers)
  if(NOT TW_PRECOMPILED_HEADERS)
    return()
  endif()
  set(gtest GTest::gtest GTest::gmock)
  set(theirs <gtest/gtest.h> <gmock/gmock.h> ${TW_STD_HEADERS})
  tw_add_headers_owner(tw_test_headers ${TW_TEST_OPT} LIBS ${gtest} HEADERS ${theirs})
  if(TW_BUILD_GUI)
    tw_add_headers_owner(tw_test_headers_qt ${TW_TEST_OPT} LIBS ${gtest} Qt6::Core HEADERS ${theirs})
    tw_add_headers_owner(tw_test_headers_widgets ${TW_TEST_OPT} LIBS ${gtest} Qt6::Widgets
                         HEADERS ${theirs} ${TW_QT_WIDGETS_HEADERS})
    tw_add_headers_owner(tw_widgets_headers "" LIBRARY LIBS Qt6::Widgets HEADERS ${TW_STD_HEADERS} ${TW_QT_WIDGETS_HEADERS})
  endif()
endfunction()

# Each test program, and each module library that links the Qt widgets,
# reuses the headers of the owner built as it is.
function(tw_use_common_headers)
  if(NOT TARGET tw_test_headers)
    return()
  endif()
  get_property(tests GLOBAL PROPERTY TW_TEST_TARGETS)
  foreach(t ${tests})
    set(closure "")
    tw_link_closure(${t} closure)
    if(TARGET tw_test_headers_widgets AND "Qt6::Widgets" IN_LIST closure)
      target_precompile_headers(${t} REUSE_FROM tw_test_headers_widgets)
    elseif(TARGET tw_test_headers_qt AND "Qt6::Core" IN_LIST closure)
      target_precompile_headers(${t} REUSE_FROM tw_test_headers_qt)
    else()
      target_precompile_headers(${t} REUSE_FROM tw_test_headers)
    endif()
  endforeach()
  if(NOT TARGET tw_widgets_headers)
    return()
  endif()
  get_property(modules GLOBAL PROPERTY TW_MODULE_TARGETS)
  foreach(m ${modules})
    get_target_property(type ${m} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    set(closure "")
    tw_link_closure(${m} closure)
    if("Qt6::Widgets" IN_LIST closure)
      target_precompile_headers(${m} REUSE_FROM tw_widgets_headers)
    endif()
  endforeach()
endfunction()

# tw_module(NAME [DEPS libs...] [TEST_DEPS libs...] [EXCLUDE files...] [TEST_LABELS labels...])
# Builds lib NAME from *.cpp here (minus EXCLUDE), test exe NAME_tests from
# tests/*.cpp, benchmark exe NAME_bench from bench/*.cpp.
function(tw_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;EXCLUDE;TEST_LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex ${M_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  # The logger's own modules, which no desktop program may link.
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/service/" at)
  if(at EQUAL 0 AND NOT name STREQUAL "tw_service_testing")
    set_property(GLOBAL APPEND PROPERTY TW_SERVICE_TARGETS ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY TW_MODULE_TARGETS ${name})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
  file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  # Sources with concurrency suites. The ThreadSanitizer pass runs only those
  # suites, so its test programs are built of these sources alone.
  set(csrcs "")
  foreach(t ${tsrcs})
    file(STRINGS ${t} hits REGEX "ConcurrencyTest")
    if(hits)
      list(APPEND csrcs ${t})
    endif()
  endforeach()
  if(csrcs AND TW_SANITIZE STREQUAL "thread")
    set(tsrcs ${csrcs})
  endif()
  if(tsrcs)
    add_executable(${name}_tests ${tsrcs})
    set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TW_TEST_OUTPUT_DIR})
    # The tests' own code is not worth optimising: -Og builds it in half the
    # time of -O2 (the modules under test keep their flags).
    target_compile_options(${name}_tests PRIVATE ${TW_TEST_OPT})
    set_property(GLOBAL APPEND PROPERTY TW_TEST_TARGETS ${name}_tests)
    target_link_libraries(${name}_tests PRIVATE ${name} ${M_TEST_DEPS} tw_testing GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      TW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TW_BINARY_DIR="${CMAKE_BINARY_DIR}"
      TW_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      TW_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
      TW_SCREENSHOT_DIR="${TW_SCREENSHOT_DIR}")
    tw_register_tests(${name}_tests "${name};${M_TEST_LABELS}")
    # Test executables with concurrency suites join tw_concurrency_tests, the
    # one target the ThreadSanitizer pass builds.
    if(csrcs)
      set_property(GLOBAL APPEND PROPERTY TW_CONCURRENCY_TEST_TARGETS ${name}_tests)
    endif()
  endif()
  file(GLOB bsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  if(bsrcs AND TW_BUILD_BENCHMARKS AND benchmark_FOUND)
    add_executable(${name}_bench ${bsrcs})
    set_target_properties(${name}_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    target_link_libraries(${name}_bench PRIVATE ${name} ${M_TEST_DEPS} tw_testing benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()

# tw_register_tests(TARGET LABELS): once TARGET is linked, its GoogleTest
# cases are listed and registered with CTest (see TwListTests.cmake).
# The script's digest is part of the command, so that a change to it lists
# every program again.
set(TW_LIST_TESTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TwListTests.cmake)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TW_LIST_TESTS_SCRIPT})
file(MD5 ${TW_LIST_TESTS_SCRIPT} TW_LIST_TESTS_DIGEST)
function(tw_register_tests target labels)
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake")
  list(REMOVE_ITEM labels "")
  string(REPLACE ";" "," labels "${labels}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -DTEST_EXECUTABLE=$<TARGET_FILE:${target}>
      -DTEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
      -DTEST_LABELS=${labels}
      -DTEST_TIMEOUT=300
      -DCTEST_FILE=${ctest_file}
      -DSCRIPT_DIGEST=${TW_LIST_TESTS_DIGEST}
      -P ${TW_LIST_TESTS_SCRIPT}
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE ${include_file}
    "if(EXISTS [==[${ctest_file}]==])\n"
    "  include([==[${ctest_file}]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# tw_stub_library(TEST_TARGET NAME SOURCE [DEFINES...]): a stand-in shared
# library for a module's binding tests, built into the build tree's stubs/
# folder (never installed), with hidden symbols but the ones it exports. The
# test target gets its path as the macro NAME in upper case
# (tw_lame_stub_full: TW_LAME_STUB_FULL).
function(tw_stub_library test name source)
  add_library(${name} SHARED ${source})
  if(ARGN)
    target_compile_definitions(${name} PRIVATE ${ARGN})
  endif()
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/stubs
    C_VISIBILITY_PRESET hidden)
  add_dependencies(${test} ${name})
  string(TOUPPER ${name} macro)
  target_compile_definitions(${test} PRIVATE ${macro}="$<TARGET_FILE:${name}>")
endfunction()

# Every target TARGET links, directly or through others, into VAR.
function(tw_link_closure target var)
  set(seen ${${var}})
  foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(libs ${target} ${prop})
    if(NOT libs)
      continue()
    endif()
    foreach(lib ${libs})
      if(TARGET ${lib} AND NOT lib IN_LIST seen)
        list(APPEND seen ${lib})
        tw_link_closure(${lib} seen)
      endif()
    endforeach()
  endforeach()
  set(${var} ${seen} PARENT_SCOPE)
endfunction()

# The desktop programs link nothing of the logger: what they share with it
# lives on the floors below.
function(tw_check_program_links)
  get_property(service GLOBAL PROPERTY TW_SERVICE_TARGETS)
  foreach(program ${ARGN})
    if(NOT TARGET ${program})
      continue()
    endif()
    set(closure "")
    tw_link_closure(${program} closure)
    foreach(lib ${closure})
      if(lib IN_LIST service)
        message(FATAL_ERROR "${program} links ${lib}, a module of the logger")
      endif()
    endforeach()
  endforeach()
endfunction()

# The aggregate targets, made once every module is added.
function(tw_add_aggregate_targets)
  tw_use_common_headers()
  get_property(targets GLOBAL PROPERTY TW_CONCURRENCY_TEST_TARGETS)
  add_custom_target(tw_concurrency_tests)
  if(targets)
    add_dependencies(tw_concurrency_tests ${targets})
  endif()
endfunction()
