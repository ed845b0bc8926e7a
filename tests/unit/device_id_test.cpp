#include "transport/device_id.h"
#include "core/os_class.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "transport_fixture.h"
#include "tulmex/tulmex.h"

namespace {

using tmx::testhost::CountCalls;
using tmx::testhost::DebugTexts;
using Texts = std::vector<std::string>;

TEST(FindBytes, Positions) {
  uint8_t window[16] = {'a', 'b', 'c', 0, 'x', 'y', 'z', 0, 0, 0, 0, 0, 0, 0, 'q', 'r'};
  const struct {
    const char* needle;
    size_t n;
    int found;
  } cases[] = {
      {"abc", 3, 1}, {"xyz", 3, 1},  // behind the first zero byte: still found
      {"ABC", 3, 0}, {"abd", 3, 0},  // case; all but the last character
      {"q", 1, 1},                   // start 14 = size - n - 1
      {"qr", 2, 0},                  // would end in the last byte
      {"r", 1, 0},                   // the last byte is never a start
      {"", 0, 0},                    // an empty needle matches nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        tmx::FindBytes(window, reinterpret_cast<const uint8_t*>(c.needle), sizeof window, c.n),
        c.found)
        << c.needle;
  // A needle of 16 leaves 16 - 16 - 1 = -1 as the last start, so there is none. With 17 an
  // unsigned difference would wrap to a huge range, and the needle array holds only 16 bytes, so
  // the answer has to come before any byte is compared.
  const uint8_t sixteen[16] = {};
  EXPECT_EQ(tmx::FindBytes(window, sixteen, 16, 16), 0);
  EXPECT_EQ(tmx::FindBytes(window, sixteen, 16, 17), 0);
}

// With n as the text length, the eight bytes from n - 4 to n + 3 are copied: four characters, the
// NUL and three bytes behind it. "MDL:X;DEVMON:ABCD" has n = 17, so bytes 13 to 20 are taken. The
// position of "DEVMON:" plays no part. In a 256-byte buffer n = 252 still fits, ending at byte
// 255.
TEST(DevmonStatus, TakesTheLastFourBytesOfTheText) {
  const struct {
    std::string id;  // the buffer's bytes from the start; the rest is zero
    bool taken;
    std::string status;
  } cases[] = {
      {"MDL:X;DEVMON:ABCD", true, std::string("ABCD\0\0\0\0", 8)},
      {std::string("MDL:X;DEVMON:ABCD\0XYZ", 21), true, std::string("ABCD\0XYZ", 8)},
      {"DEVMON:;MDL:X;1234", true, std::string("1234\0\0\0\0", 8)},
      {"abc", false, ""},  // fewer than 4 bytes
      {std::string(252, 'z'), true, std::string("zzzz\0\0\0\0", 8)},
      {std::string(253, 'z'), false, ""},  // n + 3 would lie past the buffer
      {std::string(256, 'z'), false, ""},  // no NUL at all
  };
  for (const auto& c : cases) {
    uint8_t id[tmx::kDeviceIdSize] = {};
    std::memcpy(id, c.id.data(), c.id.size());
    uint8_t status[8] = {};
    EXPECT_EQ(tmx::DevmonStatus(id, status), c.taken) << c.id.size();
    if (c.taken) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(status), 8), c.status);
    }
  }
}

class DeviceIdTest : public TransportTest {};

TEST_F(DeviceIdTest, MatchRecordsModeAndDevmonStatus) {
  OnClass(tmx::OSCLASS_NT4);
  AddEcp();
  printer_.device_id = std::string("MFG:Sim;") + kMatch + ";DEVMON:ABCD";
  tmx::Proc().m_devmonstatus[0] = 0x55;
  EXPECT_EQ(tmx::MatchDeviceId(kMatch), 1);
  EXPECT_EQ(S().m_connmode, CONN_PARALLEL);
  EXPECT_EQ(tmx::Proc().m_devmonvalid, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tmx::Proc().m_devmonstatus), 8),
            std::string("\x41\x42\x43\x44\0\0\0\0", 8));

  printer_.device_id = std::string("MFG:Sim;") + kMatch + ";";
  EXPECT_EQ(tmx::MatchDeviceId(kMatch), 1);
  EXPECT_EQ(tmx::Proc().m_devmonvalid, 0);
  EXPECT_EQ(tmx::Proc().m_devmonstatus[0], 0x41) << "kept from the last capture";
  EXPECT_TRUE(DebugTexts().empty());
}

TEST_F(DeviceIdTest, FailuresAndTheirTexts) {
  const std::string id = printer_.device_id;
  const struct {
    const char* name;
    int os_class;
    bool port;
    const char* match;
    std::string shown;  // the identification the failure text shows
  } cases[] = {
      {"not yet classified", 0, true, kMatch, ""},
      {"Windows 95", 2, true, kMatch, ""},
      {"no port", 5, false, kMatch, ""},
      {"other case", 5, true, "mdl:tx-300", id},
      {"all but the last character", 5, true, "MDL:TX-301", id},
      {"empty match text", 5, true, "", id},
  };
  for (const auto& c : cases) {
    tmx::testhost::Reset();
    OnClass(c.os_class);
    if (c.port) AddEcp();
    // Starts from a mode that is not CONN_NONE, so the check below shows that a failed match
    // resets it.
    S().m_connmode = CONN_USB_PIPES;
    EXPECT_EQ(tmx::MatchDeviceId(c.match), 0) << c.name;
    EXPECT_EQ(S().m_connmode, CONN_NONE) << c.name;
    EXPECT_EQ(DebugTexts(),
              (Texts{"[Device Monitor] DeviceID : " + c.shown + ", Find : " + c.match + "\n",
                     "<<DeviceID ERROR!!>> \n"}))
        << c.name;
  }
}

TEST_F(DeviceIdTest, NoDeviceConfiguredReadsNoPort) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddEcp();
  EXPECT_EQ(tmx::MatchDeviceId(nullptr), 0);
  EXPECT_EQ(CountCalls("CreateFileA"), 0u);
  EXPECT_EQ(S().m_connmode, CONN_NONE);
}

TEST_F(DeviceIdTest, UsbOnlyRefusesSilently) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddEcp();
  tmx::Proc().m_usbonly = 1;
  S().m_connmode = CONN_USBSCAN;
  EXPECT_EQ(tmx::MatchDeviceId(kMatch), 0);
  EXPECT_EQ(S().m_connmode, CONN_USBSCAN);
  EXPECT_TRUE(DebugTexts().empty());
  EXPECT_EQ(CountCalls("CreateFileA"), 0u);
}

TEST_F(DeviceIdTest, IdentificationWithoutNulIsShownCutToItsBuffer) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddEcp();
  printer_.device_id = std::string(256, 'I');
  EXPECT_EQ(tmx::MatchDeviceId(kMatch), 0);
  const std::string text = DebugTexts()[0];
  EXPECT_EQ(text.size(), 255u) << "cut to its 256-byte buffer";
  EXPECT_EQ(text.substr(0, 28), "[Device Monitor] DeviceID : ");
  EXPECT_EQ(text.substr(28), std::string(227, 'I'));
}

TEST_F(DeviceIdTest, LongMatchTextsAreSearchedWhole) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddEcp();
  const std::string long_match(200, 'L');
  printer_.device_id = "MFG:Sim;" + long_match + ";";
  EXPECT_EQ(tmx::MatchDeviceId(long_match.c_str()), 1);
  const std::string longer = long_match + "X";
  EXPECT_EQ(tmx::MatchDeviceId(longer.c_str()), 0);
  const std::string huge(4000, 'L');
  EXPECT_EQ(tmx::MatchDeviceId(huge.c_str()), 0);
}

TEST_F(DeviceIdTest, DeviceCheck) {
  // USB found: no parallel read, mode untouched.
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddUsb();
  AddEcp();
  S().m_connmode = CONN_USBSCAN;
  EXPECT_EQ(DeviceCheck(kMatch, 0x10000 | kVid, kPid, 0), 1);
  EXPECT_EQ(tmx::Proc().m_vid, kVid);
  EXPECT_EQ(tmx::Proc().m_pid, kPid);
  EXPECT_EQ(tmx::Proc().m_matchid, kMatch);
  EXPECT_EQ(CountCalls("CreateFileA"), 0u);
  EXPECT_EQ(S().m_connmode, CONN_USBSCAN);

  // Not on USB: the parallel check answers.
  EXPECT_EQ(DeviceCheck(kMatch, kVid, kPid + 1, 0), 1);
  EXPECT_EQ(S().m_connmode, CONN_PARALLEL);

  // USB only, not found: 0, silent, mode untouched.
  tmx::testhost::Reset();
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddEcp();
  S().m_connmode = CONN_USBSCAN;
  EXPECT_EQ(DeviceCheck(kMatch, kVid, kPid, 1), 0);
  EXPECT_TRUE(DebugTexts().empty());
  EXPECT_EQ(S().m_connmode, CONN_USBSCAN);

  // No match text: no resolver, no port.
  tmx::testhost::Reset();
  OnClass(tmx::OSCLASS_NT5PLUS);
  AddEcp();
  EXPECT_EQ(DeviceCheck(nullptr, kVid, kPid, 0), 0);
  EXPECT_EQ(CountCalls("LoadLibraryA") + CountCalls("CreateFileA"), 0u);
}

// A USB-only check that finds nothing says so by its code, not by what an earlier call left; a
// check that finds the device leaves the earlier code as it stood.
TEST_F(DeviceIdTest, UsbOnlyCheckLastError) {
  OnClass(tmx::OSCLASS_NT5PLUS);
  tmx::Sys().SetLastError(tmx::ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(DeviceCheck(kMatch, kVid, kPid, 1), 0);
  EXPECT_EQ(tmx::Sys().GetLastError(), tmx::ERROR_FILE_NOT_FOUND);

  AddUsb();
  tmx::Sys().SetLastError(tmx::ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(DeviceCheck(kMatch, kVid, kPid, 1), 1);
  EXPECT_EQ(tmx::Sys().GetLastError(), tmx::ERROR_SERVICE_NOT_ACTIVE);
}

}  // namespace
