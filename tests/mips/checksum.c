/* Rotating checksum of a constant string weighted by an initialised table; the result and a
   copy of the string go to BSS. */
static const char k_text[] = "kestravin test program";
unsigned int g_weights[4] = {1, 3, 5, 7};
unsigned int g_checksum;
unsigned char g_copy[32];

void _start(void)
{
    unsigned int sum = 0;
    for (unsigned int i = 0; k_text[i] != 0; ++i) {
        g_copy[i] = (unsigned char)k_text[i];
        sum = ((sum << 3) | (sum >> 29)) + (unsigned char)k_text[i] * g_weights[i & 3];
    }
    g_checksum = sum;
}
