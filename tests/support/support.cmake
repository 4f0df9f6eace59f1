# The helpers tests share (running processes, temporary directories, the simulator, the
# update server, the ROM rig): the library vc_test_support. The tests include this file, and
# so do the benchmarks when the tests are not built, since they drive the same simulator.
find_package(GTest REQUIRED)
file(GLOB VC_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(vc_test_support STATIC ${VC_TEST_SUPPORT})
target_include_directories(vc_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vc_test_support PUBLIC updater_core vellicore_internal GTest::gtest GTest::gmock)
target_compile_definitions(vc_test_support PUBLIC
  VC_BINARY_DIR="${CMAKE_BINARY_DIR}"
  VC_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
