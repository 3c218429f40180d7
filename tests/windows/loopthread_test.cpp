// The LoopThread and LoopPool cases on Windows: the pool's own threads and
// clock, beside the Win32 thread timers of the service thread's loop.
#include "../loopthread_test.cpp"
