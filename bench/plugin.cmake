# The plug-in host's cost against loading plug-ins into the process.
add_executable(dv_plugin_bench ${CMAKE_CURRENT_LIST_DIR}/plugin_bench.cpp)
target_link_libraries(dv_plugin_bench PRIVATE dv_plugin)
target_compile_definitions(dv_plugin_bench PRIVATE DV_DEMO_DIR="$<TARGET_FILE_DIR:dv_crc32_plugin>")
add_dependencies(dv_plugin_bench dv_crc32_plugin dvhost)
