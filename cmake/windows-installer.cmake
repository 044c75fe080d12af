# The installer's custom-action DLL (included by CMakeLists.txt for Windows);
# scripts/windows/msi.sh puts it into the MSI beside the program.
add_library(zarn-msi-action SHARED ${CMAKE_SOURCE_DIR}/packaging/windows/msi/msi_action.cpp)
set_target_properties(zarn-msi-action PROPERTIES PREFIX "" OUTPUT_NAME zarn-msi-action)
target_link_libraries(zarn-msi-action PRIVATE msi)
