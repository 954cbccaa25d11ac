# corvane_library(NAME DEPS <libs...> PRIVATE_DEPS <libs...>)
#
# One static library per folder, made from the folder's *.cpp files. Files
# named *_test.cpp form the folder's one test executable (NAME_tests), files
# named *_fuzz.cpp are fuzz targets built only with CORVANE_FUZZ. DEPS are the
# lower layers this folder may use; nothing else is visible to it.
#
# The wall: no target sees the repository root. Each library's include root
# is a directory of the build that holds only a link named like the folder
# (build/include/core_lib/core -> core), so "core/user.h" is found by what
# links that library and by nothing else.
function(corvane_include_root name out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  get_filename_component(parent ${root}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${root}/${rel})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${rel} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_src "")
  set(test_src "")
  set(fuzz_src "")
  foreach(f ${all_src})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_src ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_src ${f})
    else()
      list(APPEND lib_src ${f})
    endif()
  endforeach()

  corvane_include_root(${name} include_root)
  if(lib_src)
    add_library(${name} STATIC ${lib_src})
    target_include_directories(${name} PUBLIC ${include_root})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${include_root})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(CORVANE_TESTS AND test_src)
    add_executable(${name}_tests ${test_src})
    set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/unit)
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 LABELS unit)
    # The whole binary in one process, its tests in a random order: no test
    # may depend on what another left behind.
    add_test(NAME ${name}_shuffled COMMAND ${name}_tests --gtest_shuffle --gtest_brief=1)
    set_tests_properties(${name}_shuffled PROPERTIES TIMEOUT 600 LABELS unit)
  endif()

  if(CORVANE_FUZZ)
    foreach(f ${fuzz_src})
      get_filename_component(stem ${f} NAME_WE)
      add_executable(${stem} ${f})
      target_compile_options(${stem} PRIVATE -fsanitize=fuzzer,address)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer,address)
      target_link_libraries(${stem} PRIVATE ${name} ${ARG_PRIVATE_DEPS})
      add_test(NAME ${stem} COMMAND ${stem} -runs=20000 -max_total_time=30)
    endforeach()
  endif()
endfunction()
