// The data-processor host against small real plug-in libraries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/proxy_datadefs.h"
#include "relay/dataproc.h"
#include "support/temp_dir.h"
#include "test_relay_support.h"

using namespace tarvex;
using tarvex::test::PluginPath;

namespace {

struct TProcCase {
  const char* plugin;  // "" for a library that is not loaded
  std::string param;
  std::string data;
  int32_t result;
  std::string output;  // the output text starts as "keep"
};

class ProcCall : public ::testing::TestWithParam<TProcCase> {};

TEST_P(ProcCall, ResultAndOutput) {
  const TProcCase& c = GetParam();
  TDynLib lib;
  if (*c.plugin) {
    ASSERT_TRUE(LoadProcLib(PluginPath(c.plugin), lib)) << TDynLib::LastError();
  }
  std::string output = "keep";
  EXPECT_EQ(StartDataProc(lib, c.data, c.param, output), c.result);
  EXPECT_EQ(output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcCall,
    ::testing::Values(
        TProcCase{"", "", "abc", -1, "keep"},                         // no library
        TProcCase{"dp_transform", "", "", -1, "keep"},                // empty block: no call
        TProcCase{"dp_transform", "", "abc", 0, "ABC"},               // empty parameter arrives as ""
        TProcCase{"dp_transform", "p\n=", std::string("a\0b", 3), 0, std::string("p\n=A\0B", 6)},
        TProcCase{"dp_nodata", "", "abc", 0, "keep"},                 // no buffer: output untouched
        TProcCase{"dp_nodata", "buf", "abc", 0, "keep"},              // buffer of length 0: released
        TProcCase{"dp_error", "", "abc", 5, "junk"},                  // copied whatever the result
        TProcCase{"dp_error", "7", "abc", 7, "junk"},
        TProcCase{"dp_noexport", "", "abc", -1, "keep"}));

TEST(ProcLoad, OnlyExistingLoadableFiles) {
  tarvex::test::TTempDir dir;
  const std::string text = dir.WriteFile("notalib.so", "plain text");
  EXPECT_TRUE(ProcFileExists(text));
  EXPECT_FALSE(ProcFileExists(""));
  EXPECT_FALSE(ProcFileExists(dir.Path()));
  EXPECT_FALSE(ProcFileExists(dir.Path() + "/missing.so"));

  TDynLib lib;
  EXPECT_FALSE(LoadProcLib(text, lib));
  EXPECT_FALSE(lib.Loaded());
  EXPECT_FALSE(LoadProcLib(dir.Path() + "/missing.so", lib));
}

TEST(ProcLoad, BareNameMeansTheFileInTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  tarvex::test::TTempDir dir;
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  TDynLib lib;
  // The loader's search path would find this one; the name means this
  // directory only, where no such file is.
  EXPECT_FALSE(LoadProcLib("libm.so.6", lib));
  ASSERT_EQ(chdir(TARVEX_BIN_DIR), 0);
  EXPECT_TRUE(LoadProcLib("libdp_transform.so", lib));
  ASSERT_EQ(chdir(old), 0);
}

TEST(ProcWrappers, CallTheOtherExportsWhenPresent) {
  TDynLib none;
  EXPECT_EQ(GetDataProcDescription(none), "");
  EXPECT_FALSE(HasDataProcDialog(none));
  InitDataProcDialog(none, "x");
  SetupDataProcDialog(none, true, 1, 2);

  TDynLib partial;
  ASSERT_TRUE(LoadProcLib(PluginPath("dp_noexport"), partial));
  EXPECT_EQ(GetDataProcDescription(partial), "no processing here");
  EXPECT_FALSE(HasDataProcDialog(partial));

  TDynLib full;
  ASSERT_TRUE(LoadProcLib(PluginPath("dp_transform"), full));
  EXPECT_FALSE(HasDataProcDialog(full));
  InitDataProcDialog(full, "abc");  // the plug-in answers with the length it saw
  EXPECT_TRUE(HasDataProcDialog(full));
  SetupDataProcDialog(full, true, 2, 3);
  EXPECT_EQ(GetDataProcDescription(full).substr(0, 3), "123");
}

}  // namespace
