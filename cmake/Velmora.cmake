# velmora_include_root(FOLDER OUT)
#   The include root of one folder of the tree: a directory in the build tree
#   that holds nothing but a link named FOLDER to the source folder, so that
#   <FOLDER/Header.h> resolves through it and no other folder does. A target
#   sees the headers of its own folder and of the libraries it links, and an
#   include of any other layer does not compile.
function(velmora_include_root folder out)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${folder})
  set(link ${root}/${folder})
  set(target "")
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} target)
  endif()
  if(NOT target STREQUAL "${PROJECT_SOURCE_DIR}/${folder}")
    file(REMOVE ${link})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${link} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# velmora_library(NAME [DEPS ...] [SUBFOLDERS DIR ...] [EXCLUDE FILE ...])
#   One static library per folder of the tree, built from every .cpp in the
#   folder and in the SUBFOLDERS named (their headers are included as
#   <Folder/Dir/Header.h>), but those EXCLUDE names (paths from the
#   folder). Its headers are included as <Folder/Header.h> through the
#   folder's include root (above) while building, and from include/velmora
#   once installed.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SUBFOLDERS;EXCLUDE" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  velmora_include_root(${folder} root)
  set(include_dirs $<BUILD_INTERFACE:${root}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/velmora>)
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(subfolder ${ARG_SUBFOLDERS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${subfolder}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${include_dirs})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    # Installed as libVelmora<Folder>.a, which says whose library it is.
    if(NOT name MATCHES "^Velmora")
      set_target_properties(${name} PROPERTIES OUTPUT_NAME Velmora${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${include_dirs})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(Velmora::${name} ALIAS ${name})
endfunction()

# velmora_tests(LIBS ...)
#   Every *_test.cpp in the calling folder becomes one test program, so one
#   suite cannot break the build of another. Files named *_fault_test.cpp
#   carry the label "fault" (hardware-fault translation, which
#   ThreadSanitizer cannot run). Each test has a time limit.
function(velmora_tests)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  velmora_include_root(tests tests_root)
  velmora_include_root(tools tools_root)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(source ${tests})
    get_filename_component(stem ${source} NAME_WE)
    set(target ${folder}_${stem})
    add_executable(${target} ${source})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # The platform layer's suites cannot trace; every other suite's log goes
    # to a temporary folder of its run.
    if(folder STREQUAL "Platform")
      set(suite_main GTest::gtest_main)
    else()
      set(suite_main velmora_suite_main)
    endif()
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock ${suite_main})
    # The fault-injection seam (Platform/CMakeLists.txt) for every suite, as
    # objects of the program itself, so that they come before the layers.
    if(TARGET PlatformFaultInjection)
      target_link_libraries(${target} PRIVATE PlatformFaultInjection)
    endif()
    # The suites' own support headers (<tests/...>) and the small programs
    # they drive (<tools/...>); the layers come only with ARG_LIBS.
    target_include_directories(${target} PRIVATE ${tests_root} ${tools_root})
    set(labels ${folder} ${ARG_LABELS})
    if(stem MATCHES "_fault_test$")
      list(APPEND labels fault)
    endif()
    # A parameterised test is named by its suite's name generator; without
    # NO_PRETTY_VALUES the name would also carry GoogleTest's printout of the
    # parameter, for a struct its bytes.
    gtest_discover_tests(${target}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES TIMEOUT ${ARG_TIMEOUT}
      DISCOVERY_TIMEOUT 60
      NO_PRETTY_VALUES)
    # A list value passed through gtest_discover_tests' PROPERTIES loses its
    # separators, so the labels are set once the discovered tests are known.
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${label_script}
      "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  endforeach()
endfunction()
