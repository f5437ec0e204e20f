#pragma once
// A test program's main that can run a share of its test functions, so that a long program is
// registered as several CTest entries that run side by side. With VELKORA_TEST_SHARD=K/N set
// and no test functions named on the command line, the program runs the K-th of every N test
// functions (K from 1), in declaration order; otherwise all of them, as QTEST_GUILESS_MAIN.

#include <QCoreApplication>
#include <QMetaObject>
#include <QStringList>
#include <QTest>

// The arguments for QTest::qExec: the given ones, with this shard's test functions added.
QStringList sharded_arguments(const QMetaObject &tests, const QStringList &arguments);

#define VELKORA_SHARDED_GUILESS_MAIN(TestObject)                                                   \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        QTest::Internal::callInitMain<TestObject>();                                               \
        QCoreApplication app(argc, argv);                                                          \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, sharded_arguments(*tc.metaObject(), app.arguments()));            \
    }
