/*
 * Walks a linked list of GPU packets in guest memory, one timed stage at a time: read a header,
 * send its payload, then finish. All state sits in DmaGpuLinkedList, while memory reads, output
 * and completion go through the GpuLlOps callbacks. After a start, the caller asks for the
 * distance to the next event and advances by cycles; one advance runs at most one stage, which
 * sets the wait before the next.
 */
#include "runtime/core/dma_gpu_ll.h"

#include <cstring>

namespace {

uint32_t ll_resolve(const GpuLlOps* ops, void* user, uint32_t addr)
{
    return ops->resolve ? ops->resolve(user, addr) : addr;
}

bool ll_begin_node(const GpuLlOps* ops, void* user, uint32_t node, uint32_t words)
{
    return ops->begin_node ? ops->begin_node(user, node, words) : true;
}

void ll_finish(DmaGpuLinkedList* ll, const GpuLlOps* ops, void* user, bool stopped_early)
{
    // The list is idle before the callback runs, and nothing here touches it afterwards, so a list
    // started from inside the callback survives.
    ll->active = 0;
    ll->phase = 0;
    if (ops->complete)
        ops->complete(user, stopped_early);
}

void ll_stop_early(DmaGpuLinkedList* ll, const GpuLlOps* ops, void* user)
{
    ll->aborted = 1;
    ll_finish(ll, ops, user, true);
}

void ll_read_header(DmaGpuLinkedList* ll, const GpuLlOps* ops, void* user)
{
    // Bounds a list that loops back on itself: once budget headers have been read, the walk ends
    // as aborted.
    if (ll->visited >= ll->budget) {
        ll_stop_early(ll, ops, user);
        return;
    }
    const uint32_t header = ops->read(user, ll_resolve(ops, user, ll->node));
    ll->visited++;
    ll->moved++;
    // A header of 0x03001234 gives next 0x001234 and 3 payload words.
    ll->next = header & 0xFFFFFFu;
    ll->words = header >> 24;

    if (ll->words > 0) {
        ll->phase = DMA_GPU_LL_PHASE_PAYLOAD;
        ll->emit = 1;
        ll->wait = DMA_GPU_LL_PAYLOAD_CYCLES;
        return;
    }
    // A payload-free node is an ordering-table slot: it advances the rank.
    ll->rank = ll->rank == -1 ? 0 : ll->rank + 1;
    ll->emit = ll_begin_node(ops, user, ll->node, 0) ? 1 : 0;
    if (ll->next == DMA_GPU_LL_END) {
        ll_finish(ll, ops, user, ll->aborted != 0);
        return;
    }
    ll->node = ll_resolve(ops, user, ll->next);
    ll->wait = DMA_GPU_LL_HEADER_CYCLES;
}

void ll_send_payload(DmaGpuLinkedList* ll, const GpuLlOps* ops, void* user)
{
    uint32_t p = ll_resolve(ops, user, ll->node + 4);
    if (!ll_begin_node(ops, user, ll->node, ll->words)) {
        ll->emit = 0;
    } else {
        ll->emit = 1;
        for (uint32_t i = 0; i < ll->words; i++) {
            const uint32_t word = ops->read(user, p);
            if (ops->emit)
                ops->emit(user, p, word);
            // Resolving after every step lets a payload cross an address boundary that the
            // resolver handles.
            p = ll_resolve(ops, user, p + 4);
        }
    }
    // A refused payload still takes its time: the hardware reads it regardless.
    ll->moved += ll->words;
    // The words are already out, but completion waits one cycle per word; otherwise that time is
    // added to the next header's wait.
    if (ll->next == DMA_GPU_LL_END) {
        ll->phase = DMA_GPU_LL_PHASE_FINISH;
        ll->wait = ll->words;
    } else {
        ll->phase = DMA_GPU_LL_PHASE_HEADER;
        ll->node = ll_resolve(ops, user, ll->next);
        ll->wait = ll->words + DMA_GPU_LL_HEADER_CYCLES;
    }
}

}  // namespace

void dma_gpu_ll_start(DmaGpuLinkedList* ll, uint32_t addr, uint32_t budget)
{
    std::memset(ll, 0, sizeof(*ll));
    ll->active = 1;
    ll->phase = DMA_GPU_LL_PHASE_HEADER;
    ll->start = addr;
    ll->node = addr;
    ll->wait = DMA_GPU_LL_HEADER_CYCLES;
    ll->budget = budget;
    ll->rank = -1;
}

void dma_gpu_ll_cancel(DmaGpuLinkedList* ll)
{
    // Unlike a finish, this never calls complete.
    std::memset(ll, 0, sizeof(*ll));
}

uint32_t dma_gpu_ll_cycles_to_event(const DmaGpuLinkedList* ll)
{
    if (!ll->active)
        return 0xFFFFFFFFu;
    // Never 0, because an advance of 0 cycles does nothing.
    return ll->wait == 0 ? 1u : ll->wait;
}

void dma_gpu_ll_advance(DmaGpuLinkedList* ll, uint32_t cycles, const GpuLlOps* ops, void* user)
{
    if (!ll->active || cycles == 0 || !ops || !ops->read)
        return;
    if (cycles < ll->wait) {
        ll->wait -= cycles;
        return;
    }
    // Surplus cycles are dropped: with a wait of 10, advancing 25 runs one stage and loses 15.
    ll->wait = 0;
    switch (ll->phase) {
    case DMA_GPU_LL_PHASE_HEADER:
        ll_read_header(ll, ops, user);
        break;
    case DMA_GPU_LL_PHASE_PAYLOAD:
        ll_send_payload(ll, ops, user);
        break;
    case DMA_GPU_LL_PHASE_FINISH:
        ll_finish(ll, ops, user, ll->aborted != 0);
        break;
    default:
        ll_stop_early(ll, ops, user);
        break;
    }
}
