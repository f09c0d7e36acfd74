/*
 * Gives tests direct access to the fake bus's guest RAM.
 */
#pragma once

#include <cstdint>

extern uint8_t g_test_ram[0x200000];
