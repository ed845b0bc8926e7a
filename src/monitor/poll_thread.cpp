// The polling thread and the poll controls. Not yet built: no thread is started and no flag is
// changed; each call returns 0.
#include "tulmex/tulmex.h"

int32_t startThread(void) { return 0; }
int32_t stopThread(void) { return 0; }
int32_t PollStart(void) { return 0; }
int32_t PollStop(void) { return 0; }
void SelfThread(void) {}
