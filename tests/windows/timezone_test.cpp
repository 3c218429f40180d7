// Time zones on Windows: the compiled zones come from the folder zoneinfo
// beside the executable (as the zip lays them out), not from a system folder.
// The zone file is copied from the Linux zone database, which Wine shows on
// drive Z:; elsewhere the test skips.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/Env.h"
#include "platform/TimeZone.h"

#include "tests/support/env_fixture.h"
#include "tests/windows/support/temp_folder.h"

namespace koravel {
namespace {

TEST(WindowsTimeZone, ReadsTheZoneinfoFolderBesideTheExecutable) {
  std::ifstream source("Z:\\usr\\share\\zoneinfo\\America\\New_York", std::ios::binary);
  if (!source) GTEST_SKIP() << "no zone database to copy from (Z:\\usr\\share\\zoneinfo is Wine's view of Linux)";
  const std::string bytes{std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>()};
  TempFolder dir{"koravel-zones"};
  ASSERT_TRUE(CreateDirectoryA((dir.Path() + "\\zoneinfo").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((dir.Path() + "\\zoneinfo\\America").c_str(), nullptr));
  std::ofstream(dir.Path() + "\\zoneinfo\\America\\New_York", std::ios::binary) << bytes;
  const test::FolderEnv env(dir.Path());

  EXPECT_EQ(ZoneInfoFolder(), dir.Path() + "\\zoneinfo");
  const TimeZone zone = TimeZone::Load("America/New_York");
  // 2024-07-15 13:00 UTC is 09:00 EDT.
  const int64_t utc = 1721048400000;
  EXPECT_EQ(zone.ToLocal(utc) - utc, -4 * 3600000);
  EXPECT_EQ(zone.SpanAt(utc).abbreviation, "EDT");
  try {
    TimeZone::Load("Europe/Berlin");
    ADD_FAILURE() << "Europe/Berlin loaded from a folder without it";
  } catch (const ETimeZoneError& e) {
    EXPECT_EQ(std::string(e.what()),
              "unknown time zone 'Europe/Berlin': no compiled zone of that name in " + dir.Path() + "\\zoneinfo");
  }
  EXPECT_THROW(TimeZone::Load("..\\zoneinfo\\America\\New_York"), ETimeZoneError);
  EXPECT_THROW(TimeZone::Load("C:/Windows/win.ini"), ETimeZoneError);
}

// This machine's zone: TZ where it names one, else the zone key of Windows'
// settings through the table, which knows the key of UTC.
TEST(MachineZone, TzOrTheSettingsKeyMapped) {
  const char* before = std::getenv("TZ");
  const std::string kept = before ? before : "";
  _putenv_s("TZ", "Asia/Kolkata");
  EXPECT_EQ(MachineZoneName(), "Asia/Kolkata");
  _putenv_s("TZ", "");
  DYNAMIC_TIME_ZONE_INFORMATION info{};
  const bool known = GetDynamicTimeZoneInformation(&info) != TIME_ZONE_ID_INVALID && std::wstring(info.TimeZoneKeyName) == L"UTC";
  if (known) {
    EXPECT_EQ(MachineZoneName(), "Etc/UTC");
  }
  const std::string name = MachineZoneName();
  EXPECT_TRUE(name.empty() || IsZoneName(name)) << name;
  _putenv_s("TZ", kept.c_str());
}

}  // namespace
}  // namespace koravel
