# hex8(<out> <expression>): the value of a CMake math expression as "0x" and eight upper-case
# digits, the form guest addresses take in generated tables and game.toml files.
function(hex8 out value)
  math(EXPR v "${value}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${v}" 2 -1 digits)
  string(TOUPPER "${digits}" digits)
  string(LENGTH "${digits}" n)
  while(n LESS 8)
    string(PREPEND digits "0")
    math(EXPR n "${n} + 1")
  endwhile()
  set(${out} "0x${digits}" PARENT_SCOPE)
endfunction()
