# cmake -P: configures Kestravin's source the way the README's own-game section says (the
# KESTRAVIN_GAME option, naming this test's game.toml) into DIR, and checks the build it plans: the
# program links the game's translated code instead of the demo's, and game.toml is written beside
# it. Configure only; the test program beside this file runs what the same function builds.
# Inputs: SOURCE, DIR, GAME_TOML, GENERATOR, MAKE_PROGRAM, C_COMPILER, CXX_COMPILER.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${DIR} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
          -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
          -DKESTRAVIN_TESTS=OFF -DKESTRAVIN_BENCH=OFF -DKESTRAVIN_GAME=${GAME_TOML}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring with -DKESTRAVIN_GAME=${GAME_TOML} failed:\n${out}")
endif()

execute_process(COMMAND ${MAKE_PROGRAM} -C ${DIR} -t inputs kestravin
                RESULT_VARIABLE rc OUTPUT_VARIABLE inputs ERROR_VARIABLE inputs)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "no inputs of kestravin:\n${inputs}")
endif()
if(NOT inputs MATCHES "recompiled/kestravin_game/kestravin_game_unit0\\.cpp")
  message(FATAL_ERROR "kestravin does not link the game's translated code:\n${inputs}")
endif()
if(inputs MATCHES "kestravin_demo_unit")
  message(FATAL_ERROR "kestravin still links the demo's code:\n${inputs}")
endif()
file(READ ${DIR}/build.ninja ninja)
string(FIND "${ninja}" "--game ${GAME_TOML} --write-game-toml ${DIR}/game.toml" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no game.toml is written beside the program")
endif()
string(FIND "${ninja}" "${DIR}/demo/game.toml" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the demo's game.toml is not moved out of the program's way")
endif()
file(REMOVE_RECURSE ${DIR})
message(STATUS "kestravin is configured for ${GAME_TOML}")
