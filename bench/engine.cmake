# The engines' timing driver; bench/engines.sh times it against unzip, zip and 7z.
add_executable(dv_engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
target_link_libraries(dv_engine_bench PRIVATE dv_zip_engine dv_unzip_engine)
