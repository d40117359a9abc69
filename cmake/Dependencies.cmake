# Third-party libraries, all from Debian packages (scripts/apt-packages.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)

pkg_check_modules(MURMEX_PKGS REQUIRED IMPORTED_TARGET
  gtk+-3.0
  webkit2gtk-4.1
  ayatana-appindicator3-0.1
  portaudio-2.0
  alsa
  samplerate
  speexdsp
  sndfile
  icu-uc icu-i18n
  libpcre2-8
  x11 xi xtst
  xcb xcb-randr
  tesseract
  atspi-2
  uuid
  libarchive)

# Linked by name: its compile flags would change every translation unit's.
find_library(PULSE_LIBRARY pulse REQUIRED)

add_library(murmex_deps INTERFACE)
target_link_libraries(murmex_deps INTERFACE
  PkgConfig::MURMEX_PKGS
  nlohmann_json::nlohmann_json
  SQLite::SQLite3
  CURL::libcurl
  Boost::headers
  OpenSSL::SSL OpenSSL::Crypto
  ${PULSE_LIBRARY}
  gomp  # tesseract's OpenMP runtime: its thread count is set per call
  Threads::Threads
  ${CMAKE_DL_LIBS})
target_compile_definitions(murmex_deps INTERFACE BOOST_ASIO_NO_DEPRECATED PCRE2_CODE_UNIT_WIDTH=8)

# sherpa-onnx C API (npm package sherpa-onnx-linux-x64, installed by scripts/setup.sh).
# libonnxruntime.so sits beside it and is found through the package's $ORIGIN RPATH.
set(MURMEX_SHERPA_ONNX_DIR ${CMAKE_SOURCE_DIR}/native/node_modules/sherpa-onnx-linux-x64)
if(NOT EXISTS ${MURMEX_SHERPA_ONNX_DIR}/libsherpa-onnx-c-api.so
   OR NOT EXISTS ${MURMEX_SHERPA_ONNX_DIR}/libonnxruntime.so)
  message(FATAL_ERROR "sherpa-onnx libraries not found in ${MURMEX_SHERPA_ONNX_DIR}: run scripts/setup.sh")
endif()
add_library(murmex_sherpa_onnx SHARED IMPORTED)
set_target_properties(murmex_sherpa_onnx PROPERTIES
  IMPORTED_LOCATION ${MURMEX_SHERPA_ONNX_DIR}/libsherpa-onnx-c-api.so)
target_link_libraries(murmex_deps INTERFACE murmex_sherpa_onnx)
list(APPEND CMAKE_BUILD_RPATH ${MURMEX_SHERPA_ONNX_DIR})
