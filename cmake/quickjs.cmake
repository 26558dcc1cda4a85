# The QuickJS-NG engine as a static library from the sources that scripts/fetch-quickjs.sh puts
# into third_party/quickjs (never committed). The engine's own CMakeLists.txt needs generated
# files that the fetched sources lack, so the five library sources are built here directly.
# The script returns at once when the sources and their patches are current, and fetches or
# patches them anew otherwise; a change of the script or of a patch (scripts/quickjs-patches)
# configures again, so a tree made by an older script or patch never stays in use.
set(QUICKJS_DIR ${PROJECT_SOURCE_DIR}/third_party/quickjs)
file(GLOB quickjs_patches CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/quickjs-patches/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/scripts/fetch-quickjs.sh ${quickjs_patches})
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-quickjs.sh RESULT_VARIABLE fetched)
if(NOT fetched EQUAL 0 OR NOT EXISTS ${QUICKJS_DIR}/quickjs.c)
  message(FATAL_ERROR "QuickJS-NG sources are missing: run scripts/fetch-quickjs.sh")
endif()

add_library(quickjs STATIC
  ${QUICKJS_DIR}/cutils.c ${QUICKJS_DIR}/libbf.c ${QUICKJS_DIR}/libregexp.c
  ${QUICKJS_DIR}/libunicode.c ${QUICKJS_DIR}/quickjs.c)
# The engine's headers are included as system headers so our warnings do not apply to them.
target_include_directories(quickjs SYSTEM PUBLIC ${QUICKJS_DIR})
target_compile_definitions(quickjs PRIVATE _GNU_SOURCE)
target_compile_options(quickjs PRIVATE -funsigned-char -w)
set_target_properties(quickjs PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
target_link_libraries(quickjs PUBLIC m Threads::Threads)
