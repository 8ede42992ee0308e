# The desktop shell: deployment settings, the embedded pages and the GTK window.

# Deployment settings, compiled in. The defaults are production's; the
# end-to-end build points them at the loopback stand-ins (see the Makefile).
set(VELK_TESSMAR_DOMAIN "tessmar.cloud" CACHE STRING "Hosting domain of Tessmar servers (CSP connect-src)")
set(VELK_LOGIN_HOST "login.microsoftonline.com" CACHE STRING "Identity provider's login host")
set(VELK_MSAL_CDN_HOST "alcdn.msauth.net" CACHE STRING "CDN host of the sign-in library (CSP script-src)")
set(VELK_IDP_CDN_HOST "alcdn.msftauth.net" CACHE STRING "Identity provider's second CDN host (CSP connect-src)")
set(VELK_MSAL_URL "https://alcdn.msauth.net/browser/2.38.0/js/msal-browser.min.js" CACHE STRING "URL of the sign-in library")
set(VELK_MSAL_INTEGRITY "sha384-mz+8Q3jA4XBFbnyAsyQegn/0LHvziH7qHLBa9GzcU3HzeWj9J16SXM5S+TsmPBy0" CACHE STRING "Integrity value of the sign-in library")
set(VELK_UPDATE_HOST "releases.velk.app" CACHE STRING "Host of the update endpoint")
set(VELK_UPDATE_PUBLIC_KEY "LEbExs6ddr7YrV1lV3NYzcNo7M8HFZ9CMJkQA/EHB/o=" CACHE STRING "Ed25519 public key of updates (base64)")
set(VELK_TEST_PAGES "" CACHE PATH "Extra pages served under /__test__/ (end-to-end builds only)")

set(velk_generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
configure_file(src/shell/deployment.hpp.in ${velk_generated}/shell/deployment.hpp @ONLY)

pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
add_executable(embed_assets tools/embed_assets.cpp)
target_compile_options(embed_assets PRIVATE ${VELK_WARNINGS})
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI PkgConfig::PNG OpenSSL::Crypto)

set(velk_pages ${CMAKE_CURRENT_SOURCE_DIR}/../src)
set(velk_npm ${CMAKE_CURRENT_SOURCE_DIR}/../node_modules)
set(velk_libs
  ${velk_npm}/dompurify/dist/purify.min.js
  ${velk_npm}/marked/lib/marked.umd.js)
foreach(lib ${velk_libs})
  if(NOT EXISTS ${lib})
    message(FATAL_ERROR "${lib} is missing: run `make setup` (npm ci) first")
  endif()
endforeach()

file(GLOB_RECURSE velk_page_files CONFIGURE_DEPENDS ${velk_pages}/*)
set(embed_args
  --dir =${velk_pages}
  --file /js/lib/purify.min.js=${velk_npm}/dompurify/dist/purify.min.js
  --file /js/lib/marked.umd.js=${velk_npm}/marked/lib/marked.umd.js
  --text page_api=${CMAKE_CURRENT_SOURCE_DIR}/src/shell/page_api.js
  --text link_click=${CMAKE_CURRENT_SOURCE_DIR}/src/shell/link_click.js
  --define VELK_MSAL_URL=${VELK_MSAL_URL}
  --define VELK_TESSMAR_DOMAIN=${VELK_TESSMAR_DOMAIN}
  --define VELK_MSAL_INTEGRITY=${VELK_MSAL_INTEGRITY}
  --icon ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png)
set(velk_test_page_files "")
if(VELK_TEST_PAGES)
  file(GLOB_RECURSE velk_test_page_files CONFIGURE_DEPENDS ${VELK_TEST_PAGES}/*)
  list(APPEND embed_args --dir /__test__=${VELK_TEST_PAGES})
endif()

add_custom_command(
  OUTPUT ${velk_generated}/embedded_assets.cpp
  COMMAND embed_assets --out ${velk_generated}/embedded_assets.cpp ${embed_args}
  DEPENDS embed_assets ${velk_page_files} ${velk_test_page_files} ${velk_libs}
          src/shell/page_api.js src/shell/link_click.js icons/32x32.png
  COMMENT "Embedding the pages"
  VERBATIM)
target_sources(velk_shell PRIVATE ${velk_generated}/embedded_assets.cpp)
target_include_directories(velk_shell PUBLIC ${velk_generated})

if(VELK_BUILD_SHELL)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 epoxy)
  file(GLOB_RECURSE velk_gtk_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/*_gtk.cpp)
  add_library(velk_shell_gtk STATIC ${velk_gtk_sources})
  target_compile_options(velk_shell_gtk PRIVATE ${VELK_WARNINGS})
  target_link_libraries(velk_shell_gtk PUBLIC velk_shell PkgConfig::WEBKIT)
endif()
