# Every third-party library, found once and exposed as an imported target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# libcurl of the OpenSSL flavour (Debian's libcurl4, which the curl program uses): its TLS
# connections take the program's one parsed trust store (common/http/tls_trust), where the
# GnuTLS flavour parses the whole bundle again for every connection it opens. libetpan-dev
# needs the GnuTLS flavour's development package, so the headers are that package's (the
# two flavours are one source, with one API); the library linked is the OpenSSL one.
find_library(CURL_OPENSSL_LIBRARY NAMES libcurl.so.4 REQUIRED NO_CACHE)
set_target_properties(PkgConfig::CURL PROPERTIES INTERFACE_LINK_LIBRARIES "${CURL_OPENSSL_LIBRARY}")
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(ETPAN REQUIRED IMPORTED_TARGET libetpan)
# Debian's libetpan.pc hands its own packaging's "-specs=…no-pie-link.specs" to every link;
# clang does not know the option, and the program decides PIE for itself.
get_target_property(_etpan_links PkgConfig::ETPAN INTERFACE_LINK_OPTIONS)
if(_etpan_links)
  list(FILTER _etpan_links EXCLUDE REGEX "^-specs=")
  set_target_properties(PkgConfig::ETPAN PROPERTIES INTERFACE_LINK_OPTIONS "${_etpan_links}")
endif()
get_target_property(_etpan_libs PkgConfig::ETPAN INTERFACE_LINK_LIBRARIES)
if(_etpan_libs)
  list(FILTER _etpan_libs EXCLUDE REGEX "^-specs=")
  set_target_properties(PkgConfig::ETPAN PROPERTIES INTERFACE_LINK_LIBRARIES "${_etpan_libs}")
endif()
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
# The JPEG library, as GdkPixbuf's JPEG loader uses it: the fuzz target of the scan count
# reads the same bytes with it. Only the fuzz build needs its headers.
if(QUORVANE_FUZZ)
  pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
endif()

# No pkg-config file for modest: find it directly.
find_path(MODEST_INCLUDE_DIR modest/modest.h REQUIRED)
find_library(MODEST_LIBRARY modest REQUIRED)
add_library(modest::modest UNKNOWN IMPORTED)
set_target_properties(modest::modest PROPERTIES
  IMPORTED_LOCATION "${MODEST_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${MODEST_INCLUDE_DIR}")

# Standalone asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio::asio INTERFACE IMPORTED)
set_target_properties(asio::asio PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${ASIO_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS "ASIO_STANDALONE;ASIO_NO_DEPRECATED")

# cpp-httplib: used by the test peers only (HTTPS fakes on loopback), so a build without the
# tests (scripts/run.sh) needs none of it.
if(QUORVANE_TESTS)
  find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  find_library(HTTPLIB_LIBRARY cpp-httplib REQUIRED)
  add_library(httplib::httplib UNKNOWN IMPORTED)
  set_target_properties(httplib::httplib PROPERTIES
    IMPORTED_LOCATION "${HTTPLIB_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${HTTPLIB_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "CPPHTTPLIB_OPENSSL_SUPPORT;CPPHTTPLIB_ZLIB_SUPPORT"
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;PkgConfig::ZLIB")
endif()

# The real window: a WebKitGTK web view on GTK 3.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
# Status icons in the desktop's tray (StatusNotifier).
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
