/* Shell sort of 4096 pseudo-random words; returns a checksum of the sorted order. */
static unsigned values[4096];

int _start(void) {
    const unsigned n = sizeof values / sizeof values[0];
    unsigned seed = 777;
    for (unsigned i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        values[i] = seed;
    }
    /* The gap runs 2048, 1024 and so on down to 1; the last pass is a plain insertion sort, which
       guarantees full order whatever the earlier passes left. */
    for (unsigned gap = n / 2; gap > 0; gap /= 2) {
        for (unsigned i = gap; i < n; ++i) {
            const unsigned v = values[i];
            unsigned j = i;
            /* Testing j >= gap first keeps the unsigned j - gap from wrapping. */
            for (; j >= gap && values[j - gap] > v; j -= gap) values[j] = values[j - gap];
            values[j] = v;
        }
    }
    unsigned sum = 0;
    for (unsigned i = 0; i < n; ++i) sum = sum * 31u + values[i];
    return (int)sum;
}
