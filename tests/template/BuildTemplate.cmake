# Installs the DvPlugin component into a fresh prefix, builds the template project against
# it, runs its test (the conformance suite on the template's plug-in) and reads the JUnit
# file it wrote; then checks the pkg-config file from the same prefix.
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nstatus ${status}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} --component DvPlugin)
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK}/build)
run(${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/build --output-on-failure)

file(READ ${WORK}/build/my_plugin-validation.xml junit)
if(NOT junit MATCHES "<testsuites" OR junit MATCHES "<failure")
  message(FATAL_ERROR "The template's validation report shows a failure:\n${junit}")
endif()

set(ENV{PKG_CONFIG_PATH} ${prefix}/share/pkgconfig)
run(pkg-config --cflags dvplugin)
string(STRIP "${out}" cflags)
string(REGEX REPLACE "^-I" "" include "${cflags}")
if(NOT EXISTS ${include}/dv_plugin.h)
  message(FATAL_ERROR "pkg-config --cflags dvplugin gives ${cflags}, without dv_plugin.h")
endif()
run(pkg-config --variable=dvcheck dvplugin)
string(STRIP "${out}" dvcheck)
if(NOT EXISTS ${dvcheck})
  message(FATAL_ERROR "pkg-config's dvcheck ${dvcheck} does not exist")
endif()
