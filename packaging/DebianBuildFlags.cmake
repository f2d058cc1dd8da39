# With DV_DEBIAN_BUILD_FLAGS, the compilers and linkers get Debian's optimisation and
# hardening flags (all of them), as a Debian build of the package would; CMake itself reads
# no CPPFLAGS, so the preprocessor's (fortify) go with the compilers'.
option(DV_DEBIAN_BUILD_FLAGS "Build with the flags of dpkg-buildflags (hardening=+all)" OFF)
if(DV_DEBIAN_BUILD_FLAGS)
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get ${kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE dv_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  string(APPEND CMAKE_C_FLAGS " ${dv_CPPFLAGS} ${dv_CFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${dv_CPPFLAGS} ${dv_CXXFLAGS}")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${dv_LDFLAGS}")
  endforeach()
endif()
