# Third-party libraries, all from Debian 12 packages (scripts/bootstrap.sh).
set(QX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# Real archives that no one here wrote; tests read them in place.
set(QX_SAMPLES_DIR "${PROJECT_SOURCE_DIR}/../shared/fixtures/samples"
    CACHE PATH "Folder of sample archives used by the tests")

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(pugixml REQUIRED)
find_package(TBB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(Boost 1.74 REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo pangocairo pangoft2 fontconfig freetype2)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

# Howard Hinnant's date/tz, built against the system's zoneinfo.
find_path(HH_DATE_INCLUDE date/tz.h REQUIRED)
find_library(HH_DATE_TZ_LIB date-tz REQUIRED)
add_library(hh_date_tz INTERFACE)
target_include_directories(hh_date_tz INTERFACE ${HH_DATE_INCLUDE})
target_link_libraries(hh_date_tz INTERFACE ${HH_DATE_TZ_LIB})
target_compile_definitions(hh_date_tz INTERFACE USE_OS_TZDB=1)

# The executables' allocator (src/allocator). Off: the C library's.
option(QX_JEMALLOC "Link the executables with jemalloc" ON)
if(QX_JEMALLOC)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()

if(QX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
