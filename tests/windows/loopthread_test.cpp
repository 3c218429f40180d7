// The LoopThread cases on the Windows message loop: thread timers, and pause
// by a thread that suspends itself.
#include "../loopthread_test.cpp"
