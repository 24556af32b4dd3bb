/* Stand-in of a separate iconv library: the three names, doing nothing.
   Built twice, once without iconv_close. */
#include <stddef.h>

void* iconv_open(const char* to, const char* from)
{
    (void)to;
    (void)from;
    return NULL;
}

size_t iconv(void* cd, char** in, size_t* inLeft, char** out, size_t* outLeft)
{
    (void)cd;
    (void)in;
    (void)inLeft;
    (void)out;
    (void)outLeft;
    return 0;
}

#ifndef STANDIN_WITHOUT_CLOSE
int iconv_close(void* cd)
{
    (void)cd;
    return 0;
}
#endif
