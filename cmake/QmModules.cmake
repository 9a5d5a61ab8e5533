# qm_module(<name> SOURCES ... [LINKS ...] [PUBLIC_LINKS ...])
#   One static library per module folder, named qm_<name>, with the source tree root on its include
#   path so headers are included as "core/result.h", "local_ai/engine/engine.h", ...
function(qm_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;PUBLIC_LINKS" ${ARGN})
  add_library(qm_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qm_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(qm_${name} PUBLIC ${ARG_PUBLIC_LINKS} PRIVATE ${ARG_LINKS})
  qm_warnings(qm_${name})
endfunction()

function(qm_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# qm_test(<module> SOURCES ... [LINKS ...] [LABELS ...])
#   One GoogleTest binary per module, registered with CTest under the module's label.
function(qm_test module)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LINKS;LABELS" ${ARGN})
  set(target test_${module})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE QM_BINARY_DIR="${CMAKE_BINARY_DIR}" QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  qm_warnings(${target})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # RESOURCE_LOCK: tests that hold one thing of the whole machine (a fixed port) never run at once.
  set(lock "")
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # The discovered tests' properties are one flat list of names and values, so a second label
  # would shift every property after it: more labels go to the folder, whose tests all carry them.
  if(ARG_LABELS)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${ARG_LABELS})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${module} TIMEOUT ${ARG_TIMEOUT} ${lock}
    ENVIRONMENT "QM_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# Adds every child folder that has a CMakeLists.txt (for module folders that hold nested modules,
# such as src/local_ai/engine, src/local_ai/pool/child).
function(qm_add_child_modules)
  file(GLOB lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir ${list_file} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
