/*
 * Decides whether a firmware image counts as whole, and by which proof. prove() settles on one
 * expected SHA-256, from the caller or else from the checksum file beside the image, which
 * input_file::read() fetches and checksum_for() searches. That hash is compared with the one the
 * image reports; without a hash, only a DfuSe container is accepted. Nothing is kept between
 * calls: a refusal is false or an empty name, with the reason in error.
 */
#include "flash/imageproof.h"

#include "flash/firmwareimage.h"
#include "flash/inputfile.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace image_proof {

const char *const embedded = "embedded";
const char *const dfuse = "dfuse";
const char *const sha256_option = "sha256-option";
const char *const sha256_file = "sha256-file";

bool is_sha256(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return form.match(text).hasMatch();
}

namespace {

// sha256sum starts a line with a backslash when it escaped the name's backslashes and line
// feeds.
QString unescaped(const QString &name)
{
    QString text;
    // Pairs are taken from left to right, so an escaped backslash followed by n gives a backslash
    // and an n, not a line feed. A lone backslash at the end has no partner and is kept.
    for (int i = 0; i < name.size(); ++i) {
        if (name.at(i) == QLatin1Char('\\') && i + 1 < name.size()) {
            ++i;
            text += name.at(i) == QLatin1Char('n') ? QLatin1Char('\n') : name.at(i);
        } else {
            text += name.at(i);
        }
    }
    return text;
}

} // namespace

bool checksum_for(const QByteArray &text, const QString &file_name, QString *sha256, QString *error)
{
    // The forms sha256sum -c reads: "HEX  NAME" or "HEX *NAME" (white space before it allowed),
    // and --tag's "SHA256 (NAME) = HEX"; either may start with the backslash of an escaped name.
    static const QRegularExpression line_form(
        QStringLiteral("^\\s*(\\\\?)([0-9a-fA-F]{64}) [ *](.+)$"));
    static const QRegularExpression tag_form(
        QStringLiteral("^\\s*(\\\\?)SHA256 ?\\((.+)\\) = ([0-9a-fA-F]{64})$"));
    const int nul_line = input_file::line_with_nul(text);
    if (nul_line > 0) {
        *error = QStringLiteral("line %1 holds a NUL byte").arg(nul_line);
        return false;
    }
    // Both sides are cut to their last component, so an entry "build/fw.bin" answers for
    // "/tmp/fw.bin".
    const QString wanted = QFileInfo(file_name).fileName();
    QString found;
    const QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i);
        // Left in place, the CR of a CRLF file would become part of the plain form's name and keep
        // the tagged form from matching.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // sha256sum -c skips comments as it does empty lines.
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QRegularExpressionMatch plain = line_form.match(line);
        const QRegularExpressionMatch tagged = tag_form.match(line);
        // One malformed line refuses the whole text, even when it stands after the entry that was
        // wanted.
        if (!plain.hasMatch() && !tagged.hasMatch()) {
            *error = QStringLiteral("line %1 is not in sha256sum's form (\"HEX  NAME\" or "
                                    "\"SHA256 (NAME) = HEX\")")
                         .arg(i + 1);
            return false;
        }
        // The two forms capture in different order: hash then name when plain, name then hash when
        // tagged. Group 1 is the backslash in both.
        const QString raw_name = plain.hasMatch() ? plain.captured(3) : tagged.captured(2);
        const bool escaped = !(plain.hasMatch() ? plain : tagged).captured(1).isEmpty();
        const QString name = escaped ? unescaped(raw_name) : raw_name;
        if (QFileInfo(name).fileName() != wanted)
            continue;
        const QString hex = (plain.hasMatch() ? plain.captured(2) : tagged.captured(3)).toLower();
        // Repeated entries are accepted while they agree; hashes are lowercased first, so a
        // difference in case is no conflict. Entries from two directories with the same file name
        // do conflict if their hashes differ.
        if (!found.isEmpty() && found != hex) {
            *error = QStringLiteral("line %1 gives %2 another SHA-256").arg(i + 1).arg(wanted);
            return false;
        }
        found = hex;
    }
    if (found.isEmpty()) {
        *error = QStringLiteral("it names no file %1").arg(wanted);
        return false;
    }
    *sha256 = found;
    return true;
}

QString checksum_path(const QString &image_path)
{
    return image_path + QStringLiteral(".sha256");
}

QString prove(const FirmwareImage &image, const QString &path, const QString &given_sha256,
              QString *error)
{
    // The comparison below is case-sensitive, so a hash typed in capitals is lowered here, as
    // checksum_for() lowers those it finds.
    QString expected = given_sha256.toLower();
    QString source = QStringLiteral("--image-sha256");
    QString proof = QLatin1String(sha256_option);
    const QString beside = checksum_path(path);
    // A given hash keeps the file from being looked at. Without one, a file that exists must be
    // readable and name the image: its failure is final, for a DfuSe image too.
    if (expected.isEmpty() && QFileInfo::exists(beside)) {
        QByteArray text;
        QString why;
        // read() words its whole message into error, while checksum_for() gives a bare reason that
        // still needs the file's name in front.
        if (!input_file::read(beside, QStringLiteral("the checksum file"), input_file::text_cap,
                              &text, error))
            return QString();
        if (!checksum_for(text, path, &expected, &why)) {
            *error = QStringLiteral("the checksum file %1: %2").arg(beside, why);
            return QString();
        }
        source = beside;
        proof = QLatin1String(sha256_file);
    }
    if (expected.isEmpty()) {
        if (image.is_dfuse())
            return QLatin1String(dfuse);
        *error = QStringLiteral(
                     "the raw image %1 carries nothing that proves it whole: give its SHA-256 "
                     "with --image-sha256 HEX, or put the release's checksum file beside it "
                     "(sha256sum %1 > %2)")
                     .arg(path, beside);
        return QString();
    }
    // A DfuSe image is held to a known hash as well; its container does not excuse a mismatch.
    if (image.file_sha256() != expected) {
        *error = QStringLiteral("the image %1 is not the one its SHA-256 (from %2) names: it has "
                                "%3, not %4; it is damaged, cut short or another image")
                     .arg(path, source, image.file_sha256(), expected);
        return QString();
    }
    // A DfuSe image is reported as dfuse even when a hash matched too; the hash's source is named
    // only for a raw image.
    return image.is_dfuse() ? QLatin1String(dfuse) : proof;
}

} // namespace image_proof
