#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/shared_state.h"
#include "platform/posix/shared_record.h"

namespace systest {
std::vector<std::string> ClientEnvironment(const std::string& root, const Env& env) {
  Env all = {{"TULMEX_ROOT", root}, {"TULMEX_DEBUG", std::nullopt}};
  for (const auto& [name, value] : env) all[name] = value;
  return ChangedEnvironment(all);
}

Client::Client(const std::string& root, const Env& env) {
  std::string line;
  if (!child_.Start({TULMEX_SYSTEM_CLIENT}, ClientEnvironment(root, env)))
    ADD_FAILURE() << "cannot start a client: " << std::strerror(errno);
  else if (!child_.ReadLine(&line, milliseconds(kTimeoutMs)) || line != "ready")
    ADD_FAILURE() << "the client did not start: " << line;
  else
    pid_ = child_.pid();
}

Client::~Client() { child_.Kill(); }

void Client::Send(const std::string& command) {
  if (pid_ < 0 || !child_.WriteLine(command))
    ADD_FAILURE() << "client " << pid_ << " cannot take \"" << command << "\"";
}

std::string Client::Answer() {
  std::string line;
  if (pid_ < 0 || !child_.ReadLine(&line, milliseconds(kTimeoutMs))) {
    ADD_FAILURE() << "client " << pid_ << " gave no answer";
    return "";
  }
  return line;
}

int64_t Client::AskNumber(const std::string& command, bool hex) {
  const std::string answer = Ask(command);
  if (answer.rfind("ok ", 0) != 0) {
    ADD_FAILURE() << "\"" << command << "\" answered \"" << answer << "\"";
    return -1;
  }
  return std::strtoll(answer.c_str() + 3, nullptr, hex ? 16 : 10);
}

void Client::Exit() {
  if (pid_ <= 0) return;
  Send("exit");
  Reap(child_.Finish(milliseconds(kTimeoutMs)));
}

void Client::Kill() {
  if (pid_ <= 0) return;
  child_.Kill();
  Reap(0);
}

void Client::Reap(int status) {
  if (status == -1) ADD_FAILURE() << "client " << pid_ << " did not end in time";
  pid_ = -1;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& root,
                     const Env& env) {
  ProgramEnd end =
      RunToEnd(argv, ClientEnvironment(root, env), Errors::kInherited, milliseconds(kTimeoutMs));
  return {end.code, std::move(end.output)};
}

Look LookAt(const std::string& root) {
  Look look;
  std::string error;
  const bool ok = tmx::posix::LookAtSharedRecord(
      root, sizeof(tmx::MonitorShared),
      [&](const tmx::posix::SharedRecordLook& found) {
        EXPECT_TRUE(found.users_known) << "/proc/locks cannot be read";
        look.in_use = found.in_use;
        look.users = found.users;
        if (found.record == nullptr) return;
        const auto& s = *static_cast<const tmx::MonitorShared*>(found.record);
        look.record = Record{s.m_threadrun,
                             s.m_pollenable,
                             s.m_stopreq,
                             s.m_selfthread,
                             s.m_portfree,
                             s.m_connmode,
                             s.m_pollbusy,
                             s.m_osclass,
                             s.m_aquirecount,
                             s.m_portex,
                             s.m_pollinterval,
                             reinterpret_cast<uintptr_t>(s.m_alertwnd.load()),
                             reinterpret_cast<uintptr_t>(s.m_usbscan.load())};
      },
      &error);
  EXPECT_TRUE(ok) << error;
  return look;
}

std::string WindowPath(const std::string& root, uintptr_t handle) {
  char name[16];
  std::snprintf(name, sizeof name, "%08lx", static_cast<unsigned long>(handle));
  return root + "/windows/" + name;
}

}  // namespace systest
