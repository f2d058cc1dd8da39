# dvzip: the archive operations of the zip back end on the command line.
add_executable(dvzip ${CMAKE_CURRENT_LIST_DIR}/dvzip.cpp)
target_link_libraries(dvzip PRIVATE dv_archive)
install(TARGETS dvzip RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
