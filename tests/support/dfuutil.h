#pragma once
// The dfu-util an end-to-end test runs, and what that version prints differently.
//
// By default it is the one embedded in the programs (the build machine's). The version matrix
// registers a test again with VELKORA_TEST_DFU_UTIL=<version> in its environment: then it is
// a dfu-util built from that release's sources (tests/dfuutil), put in place of the embedded
// one by a binary resource that only the test drivers register.

#include <QString>

struct DfuUtilUnderTest {
    QString version; // "0.9", "0.10", "0.11", ...
    QString executable;
    // The binary resource holding it as the payload's dfu-util.exe; empty for the embedded one.
    QString resources;
    // Empty when all of it is there, else what is missing.
    QString problem;

    // What it says, after "<its name>: ", when it may not open device 0483:df11 at address
    // devnum.
    QString accessDenied(int devnum) const;
    // What it says when it cannot claim the interface because another program holds it.
    QString busy() const;
    // Whether a write prints an Erase bar before its Download bar; 0.9 erases inside the
    // download.
    bool hasEraseBar() const;
    // Exit status of an upload that fails.
    int failedUploadStatus() const;
    // The text by which the program's log shows that this version passed its execution test.
    QString executionTestLog() const;
};

const DfuUtilUnderTest &dfu_util_under_test();

// Whether one of the lines ends with the tool's message, as "<tool>: <message>" does, alone or
// at the end of a log line.
bool has_tool_message(const QStringList &lines, const QString &message);
