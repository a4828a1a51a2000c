# Turns PEM public keys into the table that a program built with them accepts images from, and
# from nothing else: each key's 65-byte point and its key id (the first 8 bytes of the point's
# SHA-256), read by openssl. A file that holds no P-256 public key stops the build.
#
# cmake -DKEYS="a.pem|b.pem" -DOUT=embedded_keys.inc -DOPENSSL=/usr/bin/openssl -P embed_keys.cmake
cmake_minimum_required(VERSION 3.20)

string(REPLACE "|" ";" keys "${KEYS}")
if(NOT keys)
  message(FATAL_ERROR "embedded keys: no key file given")
endif()
list(LENGTH keys count)
if(count GREATER 16)
  message(FATAL_ERROR "embedded keys: ${count} key files, at most 16")
endif()

# SubjectPublicKeyInfo of a P-256 key up to its uncompressed point (0x04 comes next).
set(p256_prefix "3059301306072a8648ce3d020106082a8648ce3d030107034200")
set(text "// Made by cmake/embed_keys.cmake: the only keys whose images this program accepts.\n")
string(APPEND text "constexpr PublicKey embedded_keys[] = {\n")
set(n 0)
foreach(file IN LISTS keys)
  set(der "${OUT}.${n}.der")
  execute_process(COMMAND ${OPENSSL} pkey -pubin -in ${file} -outform DER -out ${der}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE why)
  set(hex "")
  if(rc EQUAL 0)
    file(READ ${der} hex HEX)
  endif()
  string(LENGTH "${hex}" length)
  set(prefix "")
  if(length EQUAL 182)
    string(SUBSTRING "${hex}" 0 52 prefix)
  endif()
  if(NOT prefix STREQUAL p256_prefix)
    file(REMOVE ${der})
    message(FATAL_ERROR "embedded key ${file}: holds no P-256 public key (the PEM of `openssl ec -pubout`)\n${why}")
  endif()
  string(SUBSTRING "${hex}" 52 130 point)

  execute_process(COMMAND tail -c 65 ${der} COMMAND ${OPENSSL} dgst -sha256 -binary OUTPUT_FILE ${der}.id
                  RESULTS_VARIABLE rcs ERROR_VARIABLE why)
  if(NOT rcs STREQUAL "0;0")
    file(REMOVE ${der} ${der}.id)
    message(FATAL_ERROR "embedded key ${file}: its key id could not be computed\n${why}")
  endif()
  file(READ ${der}.id id HEX LIMIT 8)
  file(REMOVE ${der} ${der}.id)

  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," point "${point}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," id "${id}")
  string(APPEND text "    // ${file}\n    {{${point}}, {{${id}}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND text "};\n")
file(WRITE ${OUT} "${text}")
