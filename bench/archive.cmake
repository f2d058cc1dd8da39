# The archive layer's own cost: engine calls on the worker thread against direct calls.
add_executable(dv_archive_bench ${CMAKE_CURRENT_LIST_DIR}/archive_bench.cpp)
target_link_libraries(dv_archive_bench PRIVATE dv_archive)
