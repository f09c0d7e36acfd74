/*
 * Drives the serial port through guest bus accesses and records the reply and interrupt for each
 * byte. send() selects a port, then for each byte writes it, advances the clock past the shift and
 * /ACK delay, reads the reply and acknowledges; exchange() adds the deselect. The helpers share
 * the global cycle counter and i_stat.
 */
#include "tests/sio/sio_bus.h"

#include "runtime/core/interrupts.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "sio/sio.h"

namespace sio_test {

void FreshSio::SetUp()
{
    memcard_init(nullptr);
    sio_init();
    i_stat = 0;
}

void ctrl(uint16_t value) { psx_write_half(CTRL, value); }
uint16_t ctrl() { return static_cast<uint16_t>(psx_read_half(CTRL)); }
void tx(uint8_t b) { psx_write_byte(DATA, b); }
uint8_t rx() { return static_cast<uint8_t>(psx_read_byte(DATA)); }
uint16_t stat() { return static_cast<uint16_t>(psx_read_half(STAT)); }

void run(uint64_t cycles)
{
    psx_cycle_count += cycles;
    psx_devices_service_to_now();
}

bool line7() { return (i_stat & (1u << PSX_IRQ_SIO)) != 0; }
void clear_line7() { i_stat &= ~(1u << PSX_IRQ_SIO); }

std::vector<Reply> exchange(int port, const std::vector<uint8_t>& bytes)
{
    std::vector<Reply> out = send(port, bytes);
    ctrl(0);
    return out;
}

std::vector<Reply> send(int port, const std::vector<uint8_t>& bytes)
{
    const uint16_t select = CTRL_SELECT | (port ? CTRL_PORT2 : 0);
    ctrl(select);
    std::vector<Reply> out;
    for (uint8_t b : bytes) {
        // A leftover interrupt would be taken for this byte's /ACK.
        clear_line7();
        tx(b);
        run(SIO_SHIFT_CYCLES + SIO_ACK_DELAY_CYCLES);
        out.push_back({rx(), line7()});
        clear_line7();
        // The select bits are written again, since CTRL_ACKNOWLEDGE alone would drop the
        // selection: port 1 gets 0x3013.
        ctrl(select | CTRL_ACKNOWLEDGE);
    }
    return out;
}

std::vector<uint8_t> values(const std::vector<Reply>& replies)
{
    std::vector<uint8_t> v;
    for (const Reply& r : replies) {
        v.push_back(r.value);
    }
    return v;
}

std::vector<bool> acks(const std::vector<Reply>& replies)
{
    std::vector<bool> v;
    for (const Reply& r : replies) {
        v.push_back(r.ack);
    }
    return v;
}

}  // namespace sio_test
