// The cross-built program's own pieces under Wine: the executable's folder and
// the client library's names.
#include <gtest/gtest.h>

#include "platform/Env.h"
#include "platform/SharedLibrary.h"

namespace koravel {
namespace {

TEST(WindowsEnvTest, ExecutableFolderEndsWithBackslashAndHoldsTheProgram) {
  const std::string path = Env::Default()->ExecutablePath();
  const std::string folder = Env::Default()->ExecutableDirectory();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '\\');
  // The backward search starts at position 0, so it can match only there: 0 means the path begins
  // with the folder, npos that it does not.
  EXPECT_EQ(path.rfind(folder, 0), 0u) << path;
  // The folder keeps its closing backslash, so what follows it is the bare file name.
  EXPECT_EQ(path.substr(folder.size()), "smoke_test.exe");
}

TEST(WindowsClientLibraryTest, TriesGds32FirstThenFbclient) {
  EXPECT_EQ(ClientLibraryNames(), (std::vector<std::string>{"gds32.dll", "fbclient.dll"}));
  // A library that cannot be loaded gives null, not an exception.
  EXPECT_EQ(OpenSharedLibrary("no-such-library-here.dll"), nullptr);
  void* kernel = OpenSharedLibrary("kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  EXPECT_NE(SharedLibrarySymbol(kernel, "GetTickCount"), nullptr);
  EXPECT_EQ(SharedLibrarySymbol(kernel, "NoSuchEntryPoint"), nullptr);
  CloseSharedLibrary(kernel);
}

}  // namespace
}  // namespace koravel
