# qx_module(<name> [DEPS <targets>...] [PUBLIC_LIBS <libs>...] [DIRS <folders>...])
#
# Declares the library qx_<name> from every .cpp in the current folder that is
# not a test (*_test.cpp) or a fuzz target (*_fuzz.cpp), and one test
# executable qx_<name>_tests from the *_test.cpp files beside it. Sources are
# globbed so that adding a file needs no edit here. DIRS replaces the current
# folder by a list of folders, for two folders that form one library.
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
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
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
