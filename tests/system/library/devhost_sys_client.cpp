// A client process of the system tests: a program linked against libtulmex.so that runs the
// commands a test writes on its input, one a line, and answers each with one line.
//
//   acquire CODE | release CODE | test    the export's result
//   state                                 "m_portex m_aquirecount m_portfree" of the shared record
//   stress FILE CODE CYCLES               CYCLES PortAcquire/PortRelease rounds under CODE (below)
//   exit                                  ends the process
//
// It writes "ready" once it runs (the library is loaded by then).
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "core/shared_state.h"
#include "tests/system/library/devhost_stress.h"
#include "tulmex/tulmex.h"

namespace {

// The library's shared record as every process maps it (the runtime folder's shared.rec).
const tmx::MonitorShared* MapRecord() {
  const char* root = std::getenv("TULMEX_ROOT");
  if (root == nullptr) return nullptr;
  const int fd = open((std::string(root) + "/shared.rec").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = mmap(nullptr, sizeof(tmx::MonitorShared), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<const tmx::MonitorShared*>(p);
}

systest::StressBoard* MapBoard(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = mmap(nullptr, sizeof(systest::StressBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<systest::StressBoard*>(p);
}

bool IsPrint(uint32_t code) { return code == 1 || code == 16; }

// The holders' count after this process's grant or before its release breaks the rules when a
// non-print owner shares the port with anyone, or a print owner with a non-print one.
bool Forbidden(uint32_t holders, bool print) {
  const uint32_t others = holders >> 16;
  return print ? others != 0 : holders != systest::kNonPrintHolder;
}

// CYCLES rounds of PortAcquire(code) and, when granted, PortRelease(code). The board's holder
// count is raised right after each grant and lowered right before each release, and checked at
// both points; m_aquirecount is read after every call.
std::string Stress(const std::string& file, uint32_t code, long cycles,
                   const tmx::MonitorShared* record) {
  systest::StressBoard* board = MapBoard(file);
  if (board == nullptr || record == nullptr) return "error: no board or no shared record";
  const bool print = IsPrint(code);
  const uint32_t mine = print ? 1 : systest::kNonPrintHolder;
  long grants = 0, refusals = 0, refused_releases = 0, double_grants = 0;
  int32_t min_count = 0;
  uint32_t max_print = 0;
  auto look_at_count = [&] {
    const int32_t count = record->m_aquirecount.load();
    if (count < min_count) min_count = count;
  };
  for (long i = 0; i < cycles; ++i) {
    if (PortAcquire(code) != 1) {
      ++refusals;
      look_at_count();
      continue;
    }
    ++grants;
    const uint32_t after = board->holders.fetch_add(mine) + mine;
    if (Forbidden(after, print)) ++double_grants;
    if (print && (after & 0xFFFF) > max_print) max_print = after & 0xFFFF;
    look_at_count();
    sched_yield();  // holds the port a moment: the others' acquires come while it is held
    if (Forbidden(board->holders.load(), print)) ++double_grants;
    board->holders.fetch_sub(mine);
    if (PortRelease(code) != 1) ++refused_releases;
    look_at_count();
  }
  board->double_grants.fetch_add(static_cast<uint32_t>(double_grants));
  std::ostringstream out;
  out << grants << ' ' << refusals << ' ' << refused_releases << ' ' << double_grants << ' '
      << min_count << ' ' << max_print;
  return out.str();
}

}  // namespace

int main() {
  const tmx::MonitorShared* record = MapRecord();
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    uint32_t code = 0;
    if (command == "acquire" && in >> code) {
      std::cout << PortAcquire(code) << std::endl;
    } else if (command == "release" && in >> code) {
      std::cout << PortRelease(code) << std::endl;
    } else if (command == "test") {
      std::cout << PortTest() << std::endl;
    } else if (command == "state") {
      if (record == nullptr) {
        std::cout << "error: no shared record" << std::endl;
      } else {
        std::cout << static_cast<int>(record->m_portex.load()) << ' '
                  << record->m_aquirecount.load() << ' ' << record->m_portfree.load() << std::endl;
      }
    } else if (command == "stress") {
      std::string file;
      long cycles = 0;
      if (in >> file >> code >> cycles) {
        std::cout << Stress(file, code, cycles, record) << std::endl;
      } else {
        std::cout << "error: stress FILE CODE CYCLES" << std::endl;
      }
    } else if (command == "exit") {
      return 0;
    } else {
      std::cout << "error: unknown command " << line << std::endl;
    }
  }
  return 0;
}
