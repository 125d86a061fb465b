# Fails when a source file includes a project header its folder may not use.
# cmake -DROOT=<source tree> -P CheckIncludeRules.cmake
#
# The contracts (kernel/, host/api/) include nothing else of the project; the executors and
# the log reach the plug-in's host side only through host/api/; the plug-in never uses the
# tools' platform extras; the frei0r adapter sits on the plan and the CPU renderer, never on the
# plug-in's host side; the standalone host is a black box that sees the plug-in only through
# the host API.
cmake_minimum_required(VERSION 3.25)

# Folder (longest prefix wins) and the prefixes its files may include.
set(rules
  "kernel/=kernel/"
  "host/api/=host/api/"
  "plan/=plan/|kernel/|host/api/"
  "cpu/=cpu/|plan/|kernel/|host/api/|platform/[A-Za-z]+\\.h"
  "gpu/=gpu/|cpu/|plan/|kernel/|host/api/|log/|platform/[A-Za-z]+\\.h"
  "log/=log/|platform/[A-Za-z]+\\.h"
  "platform/tool/=platform/"
  "platform/=platform/[A-Za-z]+\\.h"
  "host/=host/|gpu/|cpu/|plan/|kernel/|log/|platform/[A-Za-z]+\\.h"
  "frei0r/=frei0r/|cpu/|plan/|kernel/|host/api/|log/|platform/[A-Za-z]+\\.h"
  "standalone/=standalone/|host/api/|platform/"
)

file(GLOB_RECURSE sources RELATIVE ${ROOT}
  ${ROOT}/kernel/* ${ROOT}/host/* ${ROOT}/plan/* ${ROOT}/cpu/* ${ROOT}/gpu/* ${ROOT}/log/*
  ${ROOT}/platform/* ${ROOT}/standalone/* ${ROOT}/frei0r/*)
list(FILTER sources INCLUDE REGEX "\\.(h|c|cpp)$")

set(broken "")
foreach(source IN LISTS sources)
  set(allowed "")
  set(best 0)
  foreach(rule IN LISTS rules)
    string(FIND "${rule}" "=" eq)
    string(SUBSTRING "${rule}" 0 ${eq} folder)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${rule}" ${from} -1 prefixes)
    string(LENGTH "${folder}" length)
    string(FIND "${source}" "${folder}" at)
    if(at EQUAL 0 AND length GREATER best)
      set(best ${length})
      set(allowed "${prefixes}")
    endif()
  endforeach()
  file(STRINGS ${ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" header "${line}")
    # Only the project's own folders are ruled; generated and third-party headers are not.
    if(NOT header MATCHES "^(kernel|host|plan|cpu|gpu|log|platform|standalone|frei0r|tests)/")
      continue()
    endif()
    if(NOT header MATCHES "^(${allowed})")
      list(APPEND broken "${source} includes ${header}")
    endif()
  endforeach()
endforeach()

if(broken)
  list(JOIN broken "\n  " text)
  message(FATAL_ERROR "Include rules broken:\n  ${text}")
endif()
list(LENGTH sources checked)
message(STATUS "Include rules hold in ${checked} files")
