// The shared record of tulmex.dll across processes: what one process leaves in it, another sees;
// once no process has the DLL loaded, the next one finds the load values again. This program does
// not load the DLL itself; the processes that do are tulmex_dll_client.exe.
#include <gtest/gtest.h>

#include "child_process.h"

namespace {

TEST(SharedSection, OwnerSeenByASecondProcessAndLoadValuesBackOnceAllHaveEnded) {
  const std::string client = wintest::ProgramBeside("tulmex_dll_client.exe");
  // Process A takes the port under OWNER_SCAN (32) and starts process B, which finds 32 as the
  // owner and is refused the port under OWNER_FAXTO (80). B registers window 0x1234, which A then
  // finds. A leaves the record changed: the window registered, the owner OWNER_MONITOR.
  ASSERT_EQ(wintest::RunChild(client + " hold 32 80 0x1234"), 0);
  // No process has the DLL loaded now: the next one starts from the load values.
  EXPECT_EQ(wintest::RunChild(client + " fresh"), 0);
}

}  // namespace
