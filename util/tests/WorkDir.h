// A fresh folder per test case inside the build folder.
#ifndef TQ_TEST_WORK_DIR_H
#define TQ_TEST_WORK_DIR_H

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "TestFiles.h"

inline std::string caseDir()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Names of parameterized tests contain slashes, which would otherwise split the name into
    // nested folders.
    for (char& c : name)
        if (c == '/')
            c = '_';
    std::string dir = std::string(TQ_TEST_WORK_DIR) + "/" + name;
    // Files left by an earlier run must go, or checks that a file does not exist could fail.
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot clear " << dir;
    tqtest::mkdirs(dir);
    return dir;
}

// The UTF-8 byte order mark.
const std::string kBom = "\xEF\xBB\xBF";

#endif
