# The test plug-ins as 32-bit Windows DLLs, built from test_plugin.c into
# ${DV_WIN32_PLUGIN_DIR} by the Windows part of the build (plugin/win32). The variants keep
# the names and definitions of their Linux builds; a few exist only here.
function(dv_test_plugin name)
  dv_win32_plugin(dv_test_plugin_${name} ${DV_WIN32_PLUGIN_DIR} ${name} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/test_plugin.c)
  target_compile_definitions(dv_test_plugin_${name} PRIVATE DV_VARIANT="${name}" ${ARGN})
endfunction()
# All of them go into one folder here.
function(dv_rogue_plugin)
  dv_test_plugin(${ARGN})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/LoaderVariants.cmake)

# Only for Windows: exports of the wrong calling convention, texts in the ANSI code page, and the
# size of the file that a Windows program opens by the name it gets.
dv_test_plugin(cdecl DV_CDECL_EXPORTS)
dv_test_plugin(ansi_texts DV_ANSI_TEXTS)
dv_test_plugin(echo_size DV_ECHO_NAME DV_WINDOWS_FILE_SIZE)
# A fault filter of the library's own, installed while it loads, then a fault in a call.
dv_test_plugin(own_fault_filter DV_OWN_FAULT_FILTER DV_CRASH_SIGNATURE)
# A plug-in that imports a DLL nobody ships: it is built, but never beside the plug-ins.
add_library(dv_absent_dependency SHARED ${CMAKE_CURRENT_LIST_DIR}/absent_dependency.c)
set_target_properties(dv_absent_dependency PROPERTIES PREFIX "" OUTPUT_NAME dv_absent_dependency
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/absent LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/absent)
dv_test_plugin(missing_dependency DV_MISSING_DEPENDENCY)
target_link_libraries(dv_test_plugin_missing_dependency PRIVATE dv_absent_dependency)
# The validator's plug-in that keeps the whole contract, as a DLL: the suite must pass it.
dv_test_plugin(conforming DV_CONFORMING)
dv_test_plugin(leak DV_CONFORMING DV_LEAK)
dv_test_plugin(leave_thread DV_CONFORMING DV_LEFTOVER_THREAD)
dv_test_plugin(leave_descriptor DV_CONFORMING DV_LEAVE_DESCRIPTOR)
