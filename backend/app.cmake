# The window application: embedded page, window shell, main() and their tests.
# Included from backend/CMakeLists.txt, so paths are relative to backend/.

find_package(PkgConfig REQUIRED)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1>=2.40)
pkg_check_modules(BROTLI_ENCODER REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLI_DECODER REQUIRED IMPORTED_TARGET libbrotlidec)

# --- Embedded page -----------------------------------------------------------
set(TIDEWATCH_PAGE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/../src)
cmake_path(NORMAL_PATH TIDEWATCH_PAGE_DIR)

add_executable(tidewatch_embed_assets src/assets/embed_assets.cpp)
target_link_libraries(tidewatch_embed_assets PRIVATE PkgConfig::BROTLI_ENCODER tidewatch_warnings)

add_library(tidewatch_assets STATIC src/assets/asset_table.cpp)
target_include_directories(tidewatch_assets PUBLIC src)
target_link_libraries(tidewatch_assets PRIVATE PkgConfig::BROTLI_DECODER tidewatch_warnings)

# Every file of the page directory; a new file re-runs CMake, an edited one
# regenerates the table.
file(GLOB_RECURSE TIDEWATCH_PAGE_FILES CONFIGURE_DEPENDS
  LIST_DIRECTORIES false RELATIVE ${TIDEWATCH_PAGE_DIR} ${TIDEWATCH_PAGE_DIR}/*)
list(SORT TIDEWATCH_PAGE_FILES)
list(TRANSFORM TIDEWATCH_PAGE_FILES PREPEND ${TIDEWATCH_PAGE_DIR}/ OUTPUT_VARIABLE TIDEWATCH_PAGE_PATHS)
set(TIDEWATCH_EMBEDDED_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${TIDEWATCH_EMBEDDED_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND tidewatch_embed_assets ${TIDEWATCH_EMBEDDED_SOURCE} ${TIDEWATCH_PAGE_DIR} ${TIDEWATCH_PAGE_FILES}
  DEPENDS tidewatch_embed_assets ${TIDEWATCH_PAGE_PATHS}
  COMMENT "Compressing the page into embedded_assets.cpp"
  VERBATIM)

add_library(tidewatch_page STATIC ${TIDEWATCH_EMBEDDED_SOURCE})
target_link_libraries(tidewatch_page PUBLIC tidewatch_assets)

# --- Window shell ------------------------------------------------------------
# The portable part never sees GTK or WebKit; the GTK part is its own library.
add_library(tidewatch_shell STATIC src/shell/kept_answers.cpp)
target_include_directories(tidewatch_shell PUBLIC src)
target_link_libraries(tidewatch_shell PUBLIC tidewatch_backend tidewatch_assets PRIVATE tidewatch_warnings)

add_library(tidewatch_shell_gtk STATIC
  src/shell/gtk/gtk_shell.cpp
  src/shell/gtk/page_scheme.cpp
  src/shell/gtk/navigation_policy.cpp
  src/shell/gtk/bridge_handler.cpp
  src/shell/gtk/dialogs.cpp
  src/shell/gtk/drawing_policy.cpp
  src/shell/gtk/pending_reply.cpp
  src/shell/gtk/answer_shelf.cpp
  src/shell/gtk/main_thread.cpp
  src/shell/gtk/port_requests.cpp
  src/shell/gtk/save_and_copy.cpp)
target_link_libraries(tidewatch_shell_gtk
  PUBLIC tidewatch_shell PkgConfig::WEBKITGTK
  PRIVATE tidewatch_warnings)

# --- Application -------------------------------------------------------------
# The version is the top-level project()'s, and this is the one place the app
# id is written. C++ sees both through this header only; the desktop entry,
# the metainfo and the package take them from CMake.
set(TIDEWATCH_APP_ID com.tidewatch.app)
configure_file(src/main/identity.hpp.in ${CMAKE_CURRENT_BINARY_DIR}/generated/include/main/identity.hpp @ONLY)

add_library(tidewatch_application STATIC src/main/application.cpp)
target_include_directories(tidewatch_application PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/include)
target_link_libraries(tidewatch_application
  PUBLIC tidewatch_backend tidewatch_shell tidewatch_page
  PRIVATE tidewatch_shell_gtk tidewatch_warnings)

add_executable(tidewatch src/main/main.cpp src/main/command_line.cpp)
target_link_libraries(tidewatch PRIVATE tidewatch_application tidewatch_port_answer tidewatch_warnings)

# Takes the README's and the metainfo's screenshot (scripts/screenshot.sh).
add_executable(tidewatch-screenshot tools/gtk/screenshot.cpp)
target_link_libraries(tidewatch-screenshot PRIVATE tidewatch_application tidewatch_shell_gtk tidewatch_warnings)

# --- Install: binary, desktop entry, icons, metainfo, man page, package docs --
include(GNUInstallDirs)
set(TIDEWATCH_SCREENSHOT_URL
  "${CMAKE_PROJECT_HOMEPAGE_URL}/raw/main/backend/packaging/screenshots/main-window.png"
  CACHE STRING "Where the published copy of backend/packaging/screenshots/main-window.png is")
# The Debian changelog dates its entry as RFC 2822 wants it.
execute_process(COMMAND date -u -R -d ${TIDEWATCH_RELEASE_DATE}
  OUTPUT_VARIABLE TIDEWATCH_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

set(TIDEWATCH_PACKAGING_OUT ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(packaging/tidewatch.desktop.in ${TIDEWATCH_PACKAGING_OUT}/${TIDEWATCH_APP_ID}.desktop @ONLY)
configure_file(packaging/tidewatch.metainfo.xml.in
  ${TIDEWATCH_PACKAGING_OUT}/${TIDEWATCH_APP_ID}.metainfo.xml @ONLY)
configure_file(packaging/tidewatch.1.in ${TIDEWATCH_PACKAGING_OUT}/tidewatch.1 @ONLY)
configure_file(packaging/changelog.in ${TIDEWATCH_PACKAGING_OUT}/changelog @ONLY)

# Man pages and changelogs are installed compressed; -n keeps the name and
# time stamp out, so the same sources give the same bytes.
set(TIDEWATCH_COMPRESSED_DOCS)
foreach(document IN ITEMS tidewatch.1 changelog)
  add_custom_command(
    OUTPUT ${TIDEWATCH_PACKAGING_OUT}/${document}.gz
    COMMAND gzip -9 -n -c ${document} > ${document}.gz
    DEPENDS ${TIDEWATCH_PACKAGING_OUT}/${document}
    WORKING_DIRECTORY ${TIDEWATCH_PACKAGING_OUT}
    VERBATIM)
  list(APPEND TIDEWATCH_COMPRESSED_DOCS ${TIDEWATCH_PACKAGING_OUT}/${document}.gz)
endforeach()
add_custom_target(tidewatch_compressed_docs ALL DEPENDS ${TIDEWATCH_COMPRESSED_DOCS})

install(TARGETS tidewatch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TIDEWATCH_PACKAGING_OUT}/${TIDEWATCH_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${TIDEWATCH_PACKAGING_OUT}/${TIDEWATCH_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${TIDEWATCH_PACKAGING_OUT}/tidewatch.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright ${TIDEWATCH_PACKAGING_OUT}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
foreach(icon IN ITEMS "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png" "512x512:512x512.png")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 size)
  list(GET icon 1 file)
  install(FILES icons/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME tidewatch.png)
endforeach()
install(FILES icons/tidewatch.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# Debian's bash-completion convention: a file named after the command in the
# directory bash-completion's pkg-config file names, share/bash-completion/
# completions, which bash loads when tidewatch is first completed. Taken
# relative to the prefix, so an install under ~/.local lands in
# $XDG_DATA_HOME/bash-completion/completions, which bash-completion reads too.
install(FILES packaging/tidewatch.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tidewatch)

# --- Tests and benchmark -----------------------------------------------------
if(TIDEWATCH_BUILD_TESTS)
  add_subdirectory(tests/assets ${CMAKE_CURRENT_BINARY_DIR}/app-tests/assets)
  add_subdirectory(tests/shell ${CMAKE_CURRENT_BINARY_DIR}/app-tests/shell)
  add_subdirectory(tests/e2e ${CMAKE_CURRENT_BINARY_DIR}/app-tests/e2e)
  # --version, --help and wrong command lines, answered without a window.
  add_test(NAME command_line_options_test
    COMMAND ${CMAKE_COMMAND} -DAPP=$<TARGET_FILE:tidewatch> -DVERSION=${CMAKE_PROJECT_VERSION}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/command_line_options.cmake)
  set_tests_properties(command_line_options_test PROPERTIES LABELS integration TIMEOUT 120)
endif()
if(TIDEWATCH_BUILD_BENCHMARKS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/bench/startup ${PROJECT_BINARY_DIR}/bench/startup)
endif()
