# dvcheck: the tester's workflow on the command line.
add_executable(dvcheck ${CMAKE_CURRENT_LIST_DIR}/dvcheck.cpp)
target_link_libraries(dvcheck PRIVATE dv_plugin dv_validator)
install(TARGETS dvcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT DvPlugin)
