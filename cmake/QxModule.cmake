# qx_module(<name> [DEPS <targets>...] [PUBLIC_LIBS <libs>...] [DIRS <folders>...])
#
# Declares the library qx_<name> from every .cpp in the current folder that is
# not a test (*_test.cpp) or a fuzz target (*_fuzz.cpp), and one test
# executable qx_<name>_tests from the *_test.cpp files beside it. Sources are
# globbed so that adding a file needs no edit here. DIRS replaces the current
# folder by a list of folders, for two folders that form one library.
#
# Modules are declared lowest layer first, and a library includes headers
# only of the modules it links: the build fails on an include of a module
# above (cmake/check_layers.py, run before the library is compiled).
find_program(QX_LAYER_PYTHON python3)

function(qx_module name)
  cmake_parse_arguments(QXM "" "" "DEPS;PUBLIC_LIBS;TEST_LIBS;DIRS" ${ARGN})
  if(NOT QXM_DIRS)
    set(QXM_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(globs "")
  foreach(dir IN LISTS QXM_DIRS)
    list(APPEND globs ${dir}/*.cpp)
  endforeach()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${globs})
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      # built only by the fuzz preset
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  set(target qx_${name})
  # The folders this module may include from: its own and those of every
  # module it links, directly or through the modules below.
  set(layer_dirs ${QXM_DIRS})
  foreach(dep IN LISTS QXM_DEPS)
    if(dep MATCHES "^qx::(.+)$")
      get_property(dep_dirs GLOBAL PROPERTY QX_LAYER_DIRS_${CMAKE_MATCH_1})
      list(APPEND layer_dirs ${dep_dirs})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES layer_dirs)
  set_property(GLOBAL PROPERTY QX_LAYER_DIRS_${name} ${layer_dirs})

  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    if(QX_LAYER_PYTHON)
      set(header_globs "")
      foreach(dir IN LISTS QXM_DIRS)
        list(APPEND header_globs ${dir}/*.h)
      endforeach()
      file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${header_globs})
      set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_layers.stamp)
      add_custom_command(
        OUTPUT ${stamp}
        COMMAND ${QX_LAYER_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/check_layers.py ${PROJECT_SOURCE_DIR} ${name}
                "${layer_dirs}" ${lib_sources} ${headers}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${lib_sources} ${headers} ${PROJECT_SOURCE_DIR}/cmake/check_layers.py
        COMMENT "Checking the includes of qx::${name} against its layers"
        VERBATIM)
      add_custom_target(${target}_layers DEPENDS ${stamp})
      add_dependencies(${target} ${target}_layers)
    endif()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${QXM_DEPS} ${QXM_PUBLIC_LIBS})
    target_compile_options(${target} PRIVATE ${QX_WARNINGS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${QXM_DEPS} ${QXM_PUBLIC_LIBS})
  endif()
  add_library(qx::${name} ALIAS ${target})

  if(QX_BUILD_TESTS AND test_sources)
    # Each test process works in a temporary folder of its own.
    add_executable(${target}_tests ${test_sources} ${PROJECT_SOURCE_DIR}/tests/private_temp_dir.cpp)
    target_link_libraries(${target}_tests PRIVATE ${target} ${QXM_TEST_LIBS}
                          GTest::gmock_main GTest::gtest)
    target_compile_options(${target}_tests PRIVATE ${QX_WARNINGS})
    target_compile_definitions(${target}_tests PRIVATE
      QX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QX_SAMPLES_DIR="${QX_SAMPLES_DIR}")
    gtest_discover_tests(${target}_tests
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${name})
  endif()
endfunction()

# qx_layer_group(<name> <module>...)
#
# qx::<name> links the given modules together, for modules above them that
# use them all; what it may include from is the union of theirs.
function(qx_layer_group name)
  add_library(qx_${name} INTERFACE)
  set(layer_dirs "")
  foreach(member IN LISTS ARGN)
    target_link_libraries(qx_${name} INTERFACE qx::${member})
    get_property(member_dirs GLOBAL PROPERTY QX_LAYER_DIRS_${member})
    list(APPEND layer_dirs ${member_dirs})
  endforeach()
  list(REMOVE_DUPLICATES layer_dirs)
  set_property(GLOBAL PROPERTY QX_LAYER_DIRS_${name} ${layer_dirs})
  add_library(qx::${name} ALIAS qx_${name})
endfunction()

# qx_fuzz_targets(<library> <corpus root>)
#
# Every *_fuzz.cpp of the current folder is a libFuzzer entry point
# (LLVMFuzzerTestOneInput). With QX_FUZZ (preset "fuzz", clang) each becomes
# a fuzzer <name>; in the ordinary build each becomes <name>_replay, linked
# with a small main that runs it over the files of <corpus root>/<name>, and
# that replay is a CTest test.
function(qx_fuzz_targets library corpus_root)
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(src IN LISTS fuzz_sources)
    get_filename_component(fuzz_name ${src} NAME_WE)
    if(QX_FUZZ)
      add_executable(${fuzz_name} ${src})
      target_link_libraries(${fuzz_name} PRIVATE ${library})
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
    elseif(QX_BUILD_TESTS)
      add_executable(${fuzz_name}_replay ${src} ${PROJECT_SOURCE_DIR}/tests/fuzz_replay_main.cpp)
      target_link_libraries(${fuzz_name}_replay PRIVATE ${library})
      add_test(NAME ${fuzz_name}_replay
               COMMAND ${fuzz_name}_replay ${corpus_root}/${fuzz_name})
      set_tests_properties(${fuzz_name}_replay PROPERTIES LABELS fuzz_replay TIMEOUT 120)
    endif()
  endforeach()
endfunction()
