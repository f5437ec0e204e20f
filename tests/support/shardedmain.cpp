/*
 * Picks the share of a test class's functions that one of several parallel runs executes.
 * sharded_arguments() appends the chosen names to the command line, and Qt Test then runs only
 * those. Runs with the same N and shards 1 to N cover each function once.
 */
#include "support/shardedmain.h"

#include <QMetaMethod>
#include <QtGlobal>

namespace {

// Fits Qt Test's own rule: private slots without parameters are tests, except the fixtures and
// _data functions, which it calls itself.
bool is_test_function(const QMetaMethod &method)
{
    static const QStringList fixtures
        = { QStringLiteral("initTestCase"), QStringLiteral("cleanupTestCase"),
            QStringLiteral("init"), QStringLiteral("cleanup") };
    const QString name = QString::fromLatin1(method.name());
    return method.methodType() == QMetaMethod::Slot && method.access() == QMetaMethod::Private
        && method.parameterCount() == 0 && !name.endsWith(QLatin1String("_data"))
        && !fixtures.contains(name);
}

} // namespace

QStringList sharded_arguments(const QMetaObject &tests, const QStringList &arguments)
{
    const QString shard = qEnvironmentVariable("VELKORA_TEST_SHARD");
    // Functions or options given by hand run as asked.
    if (shard.isEmpty() || arguments.size() > 1)
        return arguments;
    const QStringList parts = shard.split(QLatin1Char('/'));
    // A missing or non-numeric part becomes 0 and is refused by the range check below.
    const int index = parts.value(0).toInt();
    const int count = parts.value(1).toInt();
    if (parts.size() != 2 || count < 1 || index < 1 || index > count)
        qFatal("VELKORA_TEST_SHARD must be K/N with 1 <= K <= N, not %s", qPrintable(shard));
    QStringList selected = arguments;
    int position = 0;
    // Starting at methodOffset() leaves out the methods inherited from QObject.
    for (int i = tests.methodOffset(); i < tests.methodCount(); ++i) {
        const QMetaMethod method = tests.method(i);
        // position advances only for test functions, since && stops earlier for others. Shard 2/3
        // takes positions 1, 4, 7 and so on, counted from 0.
        if (is_test_function(method) && position++ % count == index - 1)
            selected << QString::fromLatin1(method.name());
    }
    // A shard without functions would run them all.
    if (selected.size() == arguments.size())
        qFatal("VELKORA_TEST_SHARD %s selects no test function", qPrintable(shard));
    return selected;
}
