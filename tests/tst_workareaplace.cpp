// Where the work area is made: only in a directory no other user can change, so that nobody can
// swap in a tool of theirs; else in the user's private runtime directory, else nowhere, with
// status 9 and the reason.

#include "flashrun.h"

#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

class tst_WorkAreaPlace : public QObject {
    Q_OBJECT

private slots:
    void made_only_where_no_other_user_can_change_it_data();
    void made_only_where_no_other_user_can_change_it();
};

namespace {

// A directory under base with the given mode and owner (-1: this user's).
bool make_directory(const QString &path, mode_t mode, int owner = -1)
{
    // chmod() sets the mode exactly, where a mode given at creation would be cut by the umask. The
    // owner changes last, and -1 leaves the group alone. The first step that fails ends the chain
    // with false.
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), mode) == 0
        && (owner < 0
            || ::chown(QFile::encodeName(path).constData(), uid_t(owner), gid_t(-1)) == 0);
}

// The refusal messages in the rows below name this uid, so both must change together.
constexpr int nobody = 65534;

} // namespace

void tst_WorkAreaPlace::made_only_where_no_other_user_can_change_it_data()
{
    // temp and runtime are names below the test's base directory. An empty made_in means that the
    // run must be refused, and reason is then part of the expected message, with %1 for the base.
    QTest::addColumn<QString>("temp");
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<QString>("made_in");
    QTest::addColumn<QString>("reason");
    QTest::newRow("own directory") << "own"
                                   << ""
                                   << "own"
                                   << "";
    // With the sticky bit, others can add entries but not rename or remove this user's, so the
    // directory is accepted despite mode 01777.
    QTest::newRow("sticky directory everyone writes to") << "sticky"
                                                         << ""
                                                         << "sticky"
                                                         << "";
    QTest::newRow("another user's directory") << "other"
                                              << ""
                                              << ""
                                              << "other belongs to another user (uid 65534)";
    // The directory itself would pass, but the owner of the one above could move it away, so the
    // parent counts too and is the one the message names.
    QTest::newRow("own directory in another user's") << "other/own"
                                                     << ""
                                                     << ""
                                                     << "other belongs to another user (uid 65534)";
    QTest::newRow("own directory everyone writes to")
        << "open"
        << ""
        << ""
        << "others may write to %1/open and it has no sticky bit";
    // The temp directory is refused as before, and the run falls back to the runtime directory
    // without an error status.
    QTest::newRow("runtime directory instead") << "other"
                                               << "runtime"
                                               << "runtime"
                                               << "";
    // Mode 0755 keeps others from writing yet lets them read, and that is already too open for a
    // runtime directory.
    QTest::newRow("runtime directory that is not private") << "open"
                                                           << "open_runtime"
                                                           << ""
                                                           << "no private runtime directory";
}

void tst_WorkAreaPlace::made_only_where_no_other_user_can_change_it()
{
    QFETCH(QString, temp);
    QFETCH(QString, runtime);
    QFETCH(QString, made_in);
    QFETCH(QString, reason);
    if (::geteuid() != 0 && temp.startsWith(QLatin1String("other")))
        QSKIP("only root can give a directory to another user");
    FlashRun run;
    const QString base = run.filePath(QStringLiteral("places"));
    QVERIFY(make_directory(base + "/own", 0700));
    QVERIFY(make_directory(base + "/sticky", 01777));
    QVERIFY(make_directory(base + "/open", 0777));
    QVERIFY(make_directory(base + "/runtime", 0700));
    QVERIFY(make_directory(base + "/open_runtime", 0755));
    // Without root there is no "other" directory; the last loop then lists a missing one, which
    // gives an empty list and still matches.
    if (::geteuid() == 0) {
        QVERIFY(make_directory(base + "/other/own", 0700));
        QVERIFY(make_directory(base + "/other", 0755, nobody));
    }
    run.setEnv(QStringLiteral("TMPDIR"), base + QLatin1Char('/') + temp);
    // Joining an empty name would give the base directory itself, so a row without a runtime
    // directory passes a null string.
    run.setEnv(QStringLiteral("XDG_RUNTIME_DIR"),
               runtime.isEmpty() ? QString() : base + QLatin1Char('/') + runtime);

    const int status = run.run({ QStringLiteral("--version") });
    const QString errors = run.errorText();
    if (made_in.isEmpty()) {
        // A refusal must give both the reason and the temp directory, which is named even when a
        // runtime directory was set as well.
        VERIFY_RUN(status == 9, run, errors);
        VERIFY_RUN(errors.contains(reason.arg(base)), run, errors);
        VERIFY_RUN(errors.contains(QStringLiteral("no work area in %1/%2").arg(base, temp)), run,
                   errors);
    } else {
        VERIFY_RUN(status == 0, run, errors);
        VERIFY_RUN(
            run.outputText().contains(QStringLiteral("run as %1/%2/upgrade_").arg(base, made_in)),
            run, run.outputText());
    }
    // No work area is left anywhere, and none was ever made where it was refused.
    for (const QString &name : { "own", "sticky", "open", "runtime", "open_runtime", "other" })
        QCOMPARE(QDir(base + QLatin1Char('/') + name)
                     .entryList({ QStringLiteral("upgrade_*") }, QDir::Dirs | QDir::Hidden),
                 QStringList());
}

QTEST_GUILESS_MAIN(tst_WorkAreaPlace)
#include "tst_workareaplace.moc"
