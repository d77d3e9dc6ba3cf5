/* A stand-in of libswscale of the right major that lacks one entry point
   the binding looks up (sws_getDefaultFilter): the binding must fail whole. */
unsigned swscale_version(void)
{
    return 6u << 16;
}
void sws_getCachedContext(void)
{
}
void sws_freeContext(void)
{
}
void sws_scale(void)
{
}
void sws_freeFilter(void)
{
}
