/* Sieve of Eratosthenes below 65536; returns the number of primes (6542). */
static unsigned char composite[65536];

int _start(void) {
    const unsigned n = sizeof composite;
    for (unsigned i = 0; i < n; ++i) composite[i] = 0;
    unsigned count = 0;
    for (unsigned i = 2; i < n; ++i) {
        if (composite[i]) continue;
        ++count;
        for (unsigned j = i + i; j < n; j += i) composite[j] = 1;
    }
    return (int)count;
}
