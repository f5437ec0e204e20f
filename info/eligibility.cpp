#include "info/eligibility.h"

#include "info/revisionorder.h"

bool has_accepted_type(const DeviceInfo &info, quint8 accepted_type)
{
    return info.valid && info.device_type == accepted_type;
}

Verdict judge_device(const DeviceInfo &info, quint8 accepted_type, const QString &desired_revision)
{
    if (info.otp.blank)
        return Verdict::blank_otp;
    if (!info.valid)
        return Verdict::not_identified;
    if (!has_accepted_type(info, accepted_type))
        return Verdict::other_product;
    // As version numbers (2.9 is 2.9.0); texts that are none must be equal exactly, and an empty
    // revision differs from any non-empty desired one.
    if (compare_revisions(info.FW_revision, desired_revision) != RevisionOrder::equal)
        return Verdict::revision_differs;
    return Verdict::revision_current;
}
