#pragma once
// Whether the embedded image may be written to an identified device: the one judgement that the
// window's state machine and the command-line program share.

#include "info/fwinfo.h"

#include <QString>
#include <QtGlobal>

enum class Verdict {
    // No usable record (the identification did not get past the OTP read): nothing is offered.
    not_identified,
    // The OTP area was never programmed: the product is unknown, nothing is written.
    blank_otp,
    // Another product, or one the catalogue does not list: nothing is written.
    other_product,
    // The accepted product with another (or no readable) firmware revision: the upgrade.
    revision_differs,
    // The accepted product already running the embedded revision: read back and compare first.
    revision_current,
};

// The record is valid and names the accepted product type.
bool has_accepted_type(const DeviceInfo &info, quint8 accepted_type);
// Decides in this order: blank OTP, no record, another product, then the revision.
Verdict judge_device(const DeviceInfo &info, quint8 accepted_type, const QString &desired_revision);
