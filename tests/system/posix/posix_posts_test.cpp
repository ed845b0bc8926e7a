// PostMessageA of the POSIX layer, to windows made with tulmex/host.h.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>

#include "platform/posix/posix.h"
#include "tulmex/host.h"

namespace {

using namespace tmx;  // the platform's names, as the library uses them
namespace px = tmx::posix;

HWND HandleOf(const TulmexHostWindow* window) { return tulmex_window_handle(window); }

TEST(WindowPosts, PostsArriveAsSent) {
  TulmexHostWindow* window = tulmex_window_create();
  ASSERT_NE(window, nullptr);
  const struct {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    uint32_t wparam_received;
    int32_t lparam_received;
  } posts[] = {
      {WM_DEVICE_ALERT, 1, 2, 1, 2},
      {0x401, 0xFFFFFFFF, -1, 0xFFFFFFFF, -1},
      {0x402, static_cast<WPARAM>(uint64_t{0x100000002}), 0x7FFFFFFF, 2, 0x7FFFFFFF},
  };
  for (const auto& p : posts)
    EXPECT_EQ(px::PostMessageA(HandleOf(window), p.message, p.wparam, p.lparam), 1);
  for (const auto& p : posts) {
    TulmexMessage m{};
    ASSERT_EQ(tulmex_window_receive(window, 10000, &m), 1);
    EXPECT_EQ(m.message, p.message);
    EXPECT_EQ(m.wparam, p.wparam_received);
    EXPECT_EQ(m.lparam, p.lparam_received);
  }
  tulmex_window_destroy(window);
}

TEST(WindowPosts, NoSuchWindow) {
  TulmexHostWindow* window = tulmex_window_create();
  ASSERT_NE(window, nullptr);
  HWND gone = HandleOf(window);
  tulmex_window_destroy(window);
  for (HWND handle :
       {gone, static_cast<HWND>(nullptr), reinterpret_cast<HWND>(uintptr_t{0xFFFFFFFF}),
        reinterpret_cast<HWND>(uintptr_t{0x100000001})}) {
    px::SetLastError(0);
    EXPECT_EQ(px::PostMessageA(handle, WM_DEVICE_ALERT, 1, 0), 0) << handle;
    EXPECT_EQ(px::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  }
}

// The broadcast handle names no window, not even one that carries its number.
TEST(WindowPosts, TheBroadcastHandleNamesNoWindow) {
  TulmexHostWindow* window = tulmex_window_create_number(0xFFFF);
  ASSERT_NE(window, nullptr);
  px::SetLastError(0);
  EXPECT_EQ(px::PostMessageA(HandleOf(window), WM_DEVICE_ALERT, 1, 0), 0);
  EXPECT_EQ(px::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  TulmexMessage m{};
  EXPECT_EQ(tulmex_window_receive(window, 0, &m), 0) << "nothing arrived";
  tulmex_window_destroy(window);
}

// A window that reads nothing fills its queue; the next post fails at once rather than wait.
TEST(WindowPosts, AFullQueueRefusesWithoutWaiting) {
  TulmexHostWindow* window = tulmex_window_create();
  ASSERT_NE(window, nullptr);
  HWND handle = HandleOf(window);
  auto posting = std::async(std::launch::async, [handle] {
    int posted = 0;
    while (posted < 100000 && px::PostMessageA(handle, 0x400, static_cast<WPARAM>(posted), 0) != 0)
      ++posted;
    return std::make_pair(posted, px::GetLastError());
  });
  if (posting.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::cerr << "PostMessageA waits for a full window" << std::endl;
    std::_Exit(1);  // the poster cannot be had back
  }
  const auto [posted, error] = posting.get();
  EXPECT_GT(posted, 0);
  EXPECT_LT(posted, 100000) << "the queue never filled";
  EXPECT_EQ(error, ERROR_INVALID_WINDOW_HANDLE);
  TulmexMessage m{};
  ASSERT_EQ(tulmex_window_receive(window, 10000, &m), 1);
  EXPECT_EQ(m.wparam, 0u) << "the posts before are queued, in order";
  EXPECT_EQ(px::PostMessageA(handle, 0x400, 1, 0), 1) << "room again";
  tulmex_window_destroy(window);
}

}  // namespace
