// Binding the IPC library: exports looked up by name, missing ones left
// unresolved, the executable's directory.
#include <gtest/gtest.h>

#include "common/ipc_binding.h"

using namespace tarvex;

// Ipc is a table of function pointers that LoadIpcLibrary fills by export name. The stub exports
// only some, so the rest stay null. UnloadIpcLibrary nulls them again, after which IpcVersionText
// gives an empty string.
TEST(IpcBinding, ResolvesWhatTheLibraryExportsAndNothingElse) {
  ASSERT_TRUE(LoadIpcLibrary(std::string(TARVEX_BIN_DIR) + "/libkestrin_stub.so"));
  EXPECT_NE(Ipc.IpcLibVersion, nullptr);
  EXPECT_NE(Ipc.IpcCreateServer, nullptr);
  EXPECT_EQ(Ipc.IpcStartServer, nullptr);
  EXPECT_EQ(Ipc.IpcSendStringMsg, nullptr);
  EXPECT_EQ(Ipc.IpcSendBytesMsg, nullptr);
  EXPECT_EQ(IpcVersionText(), "stub 1.2");
  void* server = nullptr;
  // A resolved call works: creating a server returns 0 and a handle.
  EXPECT_EQ(Ipc.IpcCreateServer(&server), 0);
  EXPECT_NE(server, nullptr);
  UnloadIpcLibrary();
  EXPECT_EQ(Ipc.IpcLibVersion, nullptr);
  EXPECT_EQ(IpcVersionText(), "");
}

TEST(IpcBinding, AMissingLibraryLeavesEverythingUnresolved) {
  // A library that cannot be loaded makes LoadIpcLibrary return false with no entry resolved.
  EXPECT_FALSE(LoadIpcLibrary(std::string(TARVEX_BIN_DIR) + "/libnot-there.so"));
  EXPECT_EQ(Ipc.IpcCreateServer, nullptr);
  EXPECT_EQ(Ipc.IpcLibVersion, nullptr);
}

TEST(IpcBinding, AppDirIsTheExecutablesDirectoryWithASlash) {
  EXPECT_EQ(GetAppDir(), std::string(TARVEX_BIN_DIR) + "/");
}

TEST(IpcBinding, OurLibraryBesideTheExecutableResolvesEveryExport) {
  // The library built beside the executable must resolve all twelve listed exports.
  ASSERT_TRUE(LoadIpcLibrary(std::string(TARVEX_BIN_DIR) + "/libkestrin.so"));
  for (const void* f : {(void*)Ipc.IpcCreateServer, (void*)Ipc.IpcStartServer, (void*)Ipc.IpcFreeServer,
                        (void*)Ipc.IpcExecOnMsg, (void*)Ipc.IpcExecOnMsgExt, (void*)Ipc.IpcCreateClient,
                        (void*)Ipc.IpcFreeClient, (void*)Ipc.IpcStartClient, (void*)Ipc.IpcSendStringMsg,
                        (void*)Ipc.IpcSendBytesMsg,
                        (void*)Ipc.IpcServerRunning, (void*)Ipc.IpcLibVersion})
    EXPECT_NE(f, nullptr);
  // rfind at position 0 tests that the version text starts with "kestrin ".
  EXPECT_EQ(IpcVersionText().rfind("kestrin ", 0), 0u);
  UnloadIpcLibrary();
}
