/* Runs the groups one after another; the last ends the program by loading and running the child
   program in its place. */
#include "ktest.h"

/* The host finds these records by symbol name, ktest_<group>_results, so they need to keep that
   pattern. */
KtestGroup ktest_memory_results;
KtestGroup ktest_strings_results;
KtestGroup ktest_rcnt_results;
KtestGroup ktest_events_results;
KtestGroup ktest_pads_results;
KtestGroup ktest_gpu_results;
KtestGroup ktest_cdrom_results;
KtestGroup ktest_cards_results;
KtestGroup ktest_load_results;

void ktest_check(KtestGroup* g, int ok, int line) {
    ++g->checks;
    if (ok) return;
    /* The old count is tested, so only the first failure stores its line; later ones just raise
       the count. */
    if (g->failed++ == 0) g->first_failed_line = (u32)line;
    sys_printf("ktest: check at line %d failed\n", line);
}

void ktest_end(KtestGroup* g, const char* name) {
    g->magic = KTEST_MAGIC;
    sys_printf("ktest %s: %d checks, %d failed\n", name, g->checks, g->failed);
}

int main(void) {
    /* Goes first because it expects malloc to return 0 before any InitHeap. */
    ktest_memory(&ktest_memory_results);
    ktest_strings(&ktest_strings_results);
    ktest_rcnt(&ktest_rcnt_results);
    ktest_events(&ktest_events_results);
    ktest_pads(&ktest_pads_results);
    ktest_gpu(&ktest_gpu_results);
    ktest_cdrom(&ktest_cdrom_results);
    ktest_cards(&ktest_cards_results);
    ktest_load(&ktest_load_results);
    return 0x600D;
}

/* A plain jump leaves the return address alone, so main returns straight to whatever started the
   program. */
__asm__(
    "    .section .text.start, \"ax\"\n"
    "    .globl _start\n"
    "_start:\n"
    "    j     main\n"
    "    nop\n");
