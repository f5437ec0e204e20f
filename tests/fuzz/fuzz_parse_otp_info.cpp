// The OTP block comes from the device: any bytes, any length.
#include "fuzzsupport.h"
#include "info/otpinfo.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silence_messages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The array points into the fuzzer's buffer without copying it, so it must not outlive this
    // call.
    const QByteArray block
        = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const OtpInfo info = parse_otp_info(block);
    if (info.valid && info.blank)
        abort();
    // The extra bytes are all or nothing: eight or none, so three would abort.
    if (info.extra.size() != 8 && !info.extra.isEmpty())
        abort();
    (void)info.text();
    return 0;
}
