# Turns a PEM bundle of trust anchors into a C++ source file.
# cmake -DBUNDLE=<pem file> -DOUT=<cpp file> -P GenRoots.cmake
file(READ "${BUNDLE}" _pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" _certs "${_pem}")
list(LENGTH _certs _n)
if(_n EQUAL 0)
  message(FATAL_ERROR "no certificates in ${BUNDLE}")
endif()
set(_body "")
foreach(_c IN LISTS _certs)
  string(APPEND _body "    R\"PEM(${_c})PEM\",\n")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from ${BUNDLE}; do not edit.
#include <span>
#include <string_view>

namespace vasklib::https::httpcli::roots {

namespace {
constexpr std::string_view kRoots[] = {
${_body}};
}  // namespace

std::span<const std::string_view> builtin_pem() { return kRoots; }

}  // namespace vasklib::https::httpcli::roots
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
