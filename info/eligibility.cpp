/*
 * Reduces an identified device's record to one verdict: the tests run in a fixed order and the
 * first that applies decides.
 */
#include "info/eligibility.h"

bool has_accepted_type(const DeviceInfo &info, quint8 accepted_type)
{
    return info.valid && info.device_type == accepted_type;
}

Verdict judge_device(const DeviceInfo &info, quint8 accepted_type, const QString &desired_revision)
{
    // Tested before valid, because identify_device sets valid for a blank OTP too.
    if (info.otp.blank)
        return Verdict::blank_otp;
    if (!info.valid)
        return Verdict::not_identified;
    if (!has_accepted_type(info, accepted_type))
        return Verdict::other_product;
    // Exact and case-sensitive; an empty revision differs from any non-empty desired one.
    if (info.FW_revision != desired_revision)
        return Verdict::revision_differs;
    return Verdict::revision_current;
}
