# `cmake --install` puts the headers, the library and a CMake package into the
# prefix, so that an application can write
#   find_package(ZelcoraLinkCore 0.1 REQUIRED)
#   target_link_libraries(app PRIVATE ZelcoraLinkCore::ZelcoraLinkCore)
include(CMakePackageConfigHelpers)

set(ZELCORA_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZelcoraLinkCore)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zelcora DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS ZelcoraLinkCore EXPORT ZelcoraLinkCoreTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT ZelcoraLinkCoreTargets NAMESPACE ZelcoraLinkCore:: DESTINATION ${ZELCORA_PACKAGE_DIR})

# A static library hands its private dependencies on to the application's
# link; the package config then has to find them too.
get_target_property(ZELCORA_LIBRARY_TYPE ZelcoraLinkCore TYPE)
if(ZELCORA_LIBRARY_TYPE STREQUAL "STATIC_LIBRARY")
  set(ZELCORA_STATIC_LIBRARY ON)
else()
  set(ZELCORA_STATIC_LIBRARY OFF)
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZelcoraLinkCoreConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ZelcoraLinkCoreConfig.cmake
  INSTALL_DESTINATION ${ZELCORA_PACKAGE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ZelcoraLinkCoreConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ZelcoraLinkCoreConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ZelcoraLinkCoreConfigVersion.cmake
  DESTINATION ${ZELCORA_PACKAGE_DIR})
