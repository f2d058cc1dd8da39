# dvzip: the archive operations of the zip back end on the command line.
add_executable(dvzip ${CMAKE_CURRENT_LIST_DIR}/dvzip.cpp)
# The progress line's text, a library of its own so that tests reach it without a terminal.
add_library(dv_progress_text STATIC ${CMAKE_CURRENT_LIST_DIR}/ProgressText.cpp)
target_include_directories(dv_progress_text PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(dvzip PRIVATE dv_archive dv_progress_text)
install(TARGETS dvzip RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
