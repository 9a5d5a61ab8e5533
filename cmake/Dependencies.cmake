# Third-party dependencies: Debian packages, plus the llama.cpp/ggml release that scripts/build-llama
# builds into a machine-wide cache folder.
find_package(Threads REQUIRED)
find_package(OpenMP REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
include(GoogleTest)

add_compile_definitions(SPDLOG_FMT_EXTERNAL)

set(QM_LLAMA_RELEASE v0.4.0-nlc3.21.1)
set(QM_LLAMA_CACHE "$ENV{QM_LLAMA_CACHE}")
if(NOT QM_LLAMA_CACHE)
  if(DEFINED ENV{QM_LLAMA_CACHE_ROOT})
    set(QM_LLAMA_CACHE "$ENV{QM_LLAMA_CACHE_ROOT}/llama-${QM_LLAMA_RELEASE}")
  else()
    set(QM_LLAMA_CACHE "/var/cache/quillmoor/llama-${QM_LLAMA_RELEASE}")
  endif()
endif()
if(NOT EXISTS "${QM_LLAMA_CACHE}/.complete")
  message(FATAL_ERROR "llama.cpp is not built at ${QM_LLAMA_CACHE}; run scripts/bootstrap")
endif()
set(QM_LLAMA_SRC ${QM_LLAMA_CACHE}/src)
set(QM_LLAMA_BIN ${QM_LLAMA_CACHE}/bin CACHE PATH "llama.cpp's own tools (peers for tests and benchmarks)")
set(QM_LLAMA_MODELS ${QM_LLAMA_SRC}/models CACHE PATH "llama.cpp's vocabulary files and chat templates")

function(qm_llama_lib target file)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${QM_LLAMA_CACHE}/lib/${file})
endfunction()
qm_llama_lib(qm_ext_ggml_base libggml-base.a)
qm_llama_lib(qm_ext_ggml_cpu libggml-cpu.a)
qm_llama_lib(qm_ext_ggml_rpc libggml-rpc.a)
qm_llama_lib(qm_ext_ggml libggml.a)
qm_llama_lib(qm_ext_llama libllama.a)
qm_llama_lib(qm_ext_common libllama-common.a)
qm_llama_lib(qm_ext_common_base libllama-common-base.a)
qm_llama_lib(qm_ext_httplib libcpp-httplib.a)
qm_llama_lib(qm_ext_mtmd libmtmd.a)
qm_llama_lib(qm_ext_vendor_hash libvendor-hash.a)

# One link group holds every llama.cpp/ggml archive: the static libraries reference each other in
# both directions (llama -> ggml registry, ggml-rpc -> ggml), and a group resolves that whatever order
# targets come in. An archive member is only pulled in when referenced, so the group costs nothing.
add_library(qm_llama_archives INTERFACE)
target_link_libraries(qm_llama_archives INTERFACE
  "-Wl,--start-group"
  $<TARGET_FILE:qm_ext_mtmd> $<TARGET_FILE:qm_ext_vendor_hash> $<TARGET_FILE:qm_ext_common> $<TARGET_FILE:qm_ext_common_base>
  $<TARGET_FILE:qm_ext_httplib> $<TARGET_FILE:qm_ext_llama>
  $<TARGET_FILE:qm_ext_ggml> $<TARGET_FILE:qm_ext_ggml_rpc> $<TARGET_FILE:qm_ext_ggml_cpu> $<TARGET_FILE:qm_ext_ggml_base>
  "-Wl,--end-group"
  OpenMP::OpenMP_CXX Threads::Threads ${CMAKE_DL_LIBS} m)

# ggml: the tensor library with its CPU and RPC back ends.
add_library(qm_ggml INTERFACE)
target_include_directories(qm_ggml SYSTEM INTERFACE ${QM_LLAMA_SRC}/ggml/include)
target_link_libraries(qm_ggml INTERFACE qm_llama_archives)

add_library(qm_llama INTERFACE)
target_include_directories(qm_llama SYSTEM INTERFACE ${QM_LLAMA_SRC}/include)
target_link_libraries(qm_llama INTERFACE qm_ggml)

# llama-common carries its own copy of a JSON library; its include folder is added after ours so
# our code keeps Debian's nlohmann/json.
add_library(qm_llama_common INTERFACE)
target_include_directories(qm_llama_common SYSTEM INTERFACE ${QM_LLAMA_SRC}/common)
target_include_directories(qm_llama_common SYSTEM AFTER INTERFACE ${QM_LLAMA_SRC}/vendor)
target_link_libraries(qm_llama_common INTERFACE qm_llama)

add_library(qm_mtmd INTERFACE)
target_include_directories(qm_mtmd SYSTEM INTERFACE ${QM_LLAMA_SRC}/tools/mtmd)
target_link_libraries(qm_mtmd INTERFACE qm_llama)

# Boost.URL: compiled once here; link qm_boost_url to use it.
add_library(qm_boost_url STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_url.cpp)
target_link_libraries(qm_boost_url PUBLIC Boost::boost)
target_compile_definitions(qm_boost_url PUBLIC BOOST_URL_NO_LIB)
