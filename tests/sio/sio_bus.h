// The serial port on the real bus, clock and interrupt controller, driven the way a guest drives
// it: halfword and byte accesses to its registers, and time through device service.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace sio_test {

// Each test starts with no card, no pad, the port just initialised and no interrupt pending,
// whatever the test before it in the program left.
class FreshSio : public ::testing::Test {
protected:
    void SetUp() override;
};

inline constexpr uint32_t DATA = 0x1F801040;
inline constexpr uint32_t STAT = 0x1F801044;
inline constexpr uint32_t CTRL = 0x1F80104A;
inline constexpr uint16_t CTRL_SELECT = 0x1003;  // TXEN, DTR, /ACK interrupt enable
inline constexpr uint16_t CTRL_ACKNOWLEDGE = 0x0010;
inline constexpr uint16_t CTRL_PORT2 = 0x2000;

void ctrl(uint16_t value);
uint16_t ctrl();
void tx(uint8_t b);
uint8_t rx();
uint16_t stat();
// Advances the clock and lets device service catch up.
void run(uint64_t cycles);
bool line7();          // I_STAT bit 7
void clear_line7();    // what a handler does

struct Reply {
    uint8_t value;
    bool ack;  // the /ACK raised interrupt 7
    bool operator==(const Reply&) const = default;
};
// One selection of `port` (0 or 1) sending `bytes`, each waited for as a driver would: the reply
// byte, and whether the /ACK interrupt followed it. Deselects at the end.
std::vector<Reply> exchange(int port, const std::vector<uint8_t>& bytes);
// The same without the deselect: the selection stays open.
std::vector<Reply> send(int port, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> values(const std::vector<Reply>& replies);
std::vector<bool> acks(const std::vector<Reply>& replies);

}  // namespace sio_test
