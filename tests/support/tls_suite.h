// A test suite whose tests share one temporary directory, made once for the
// suite: the test certificates and the page www/a.txt ("served"). A suite
// that serves another page defines its own SetUpTestSuite calling MakeFiles.
#pragma once

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace tarvex::test {

class TTlsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { MakeFiles("served"); }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
    certs_ = nullptr;
    dir_ = nullptr;
  }
  static void MakeFiles(const char* page) {
    dir_ = new TTempDir;
    certs_ = new TTestCerts(dir_->Path());
    dir_->WriteFile("www/a.txt", page);
  }

  inline static TTempDir* dir_ = nullptr;
  inline static TTestCerts* certs_ = nullptr;
};

}  // namespace tarvex::test
