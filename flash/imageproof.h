#pragma once
// How a chosen image is known to be whole before it is written. A DfuSe file carries its own
// CRC; a raw image carries nothing of the kind (cut short, it still looks like firmware), so its
// SHA-256 must be known beforehand: given on the command line, or in a checksum file beside it
// in sha256sum's form, as release tools write them.

#include <QByteArray>
#include <QString>

class FirmwareImage;

namespace image_proof {

// The names the records keep in image_proof.
extern const char *const embedded;
extern const char *const dfuse;
extern const char *const sha256_option;
extern const char *const sha256_file;

// Whether the text is a SHA-256 as 64 hex digits.
bool is_sha256(const QString &text);
// The SHA-256 that sha256sum's output gives the file of this name (its directory aside), in
// every form sha256sum -c reads: lines "HEX  NAME" or "HEX *NAME", --tag's "SHA256 (NAME) =
// HEX", and "#" comments; false with the reason, naming the line, when the text is malformed or
// names no such file.
bool checksum_for(const QByteArray &text, const QString &file_name, QString *sha256,
                  QString *error);
// The checksum file beside an image.
QString checksum_path(const QString &image_path);

// Proves the image read from path: with given_sha256 (from --image-sha256) when not empty,
// else with the checksum file beside it when there is one, else by its DfuSe container. The
// proof's name, or empty with the reason (and how to make the checksum) in error.
QString prove(const FirmwareImage &image, const QString &path, const QString &given_sha256,
              QString *error);

} // namespace image_proof
