// The table of error kinds: each kind's name and typical cause.
#include "UpdateReport.h"

namespace {

// Maps each failure kind to the stable name scripts compare and to the cause and remedy texts
// people read. Every row gives kind, name, cause and remedy in that order, and the rows follow the
// enum's order without None. The lookups below compare the kind field and never index by enum
// value, because None shifts the two by one: DeviceBusy has the value 5 but sits at index 4. A
// kind added to the enum without a row here still compiles, and its name and cause then come back
// empty. Adjacent string literals are joined as they stand, so a wrapped text needs its space
// inside the quotes.
const ErrorKindInfo sKinds[] = {
    {ErrorKind::Usage, "usage",
     "the command line is wrong: an unknown option, a missing value, a "
     "command without the device it needs",
     "correct the command line; Updater -h lists the options"},
    {ErrorKind::ServerUnreachable, "server-unreachable",
     "the update server does not answer: no network, wrong -u URL, server down",
     "check the network and the -u URL; retry later"},
    {ErrorKind::ServerError, "server-error",
     "the server answered but not with what was asked: unknown device, build not offered, "
     "failed download",
     "check the serial number and the build; ask the server's administrator"},
    {ErrorKind::DeviceNotFound, "device-not-found",
     "no device with that serial number on the transports searched",
     "check cabling and power; try -t TCPIP, or -r ROUTER for a device behind a router"},
    {ErrorKind::DeviceBusy, "device-busy", "the device is there but another program holds its link",
     "close the other program (or its link-sharing server) and retry"},
    {ErrorKind::Permission, "permission",
     "a device node, file or directory cannot be opened for lack of rights",
     "install the udev rule 70-vellicore.rules and join the plugdev group, or fix the file's "
     "rights"},
    {ErrorKind::ImageInvalid, "image-invalid",
     "no usable image: the file is missing, unreadable or damaged, or no build is stored for "
     "the device",
     "check the -f path, or download the build with -G first"},
    {ErrorKind::ImageMismatch, "image-mismatch",
     "the image is not for this device: another model or serial number, or not the build asked "
     "for",
     "use the image made for the device's model; -OVERRIDE only when told to"},
    {ErrorKind::TransferFailed, "transfer-failed",
     "the device refused or lost the loader or a firmware block, or did not reboot",
     "retry the update; the device keeps running its loader until one succeeds"},
    {ErrorKind::DeviceLost, "device-lost",
     "the device went away during the update or did not come back after it",
     "check cabling and power; retry, or recover it with -U -t RECOVER"},
    {ErrorKind::VerifyFailed, "verify-failed",
     "after the reboot the device runs another build than the one installed",
     "retry the update; if it persists the device's flash or loader is at fault"},
    {ErrorKind::NoResponse, "no-response", "a ROM bootloader or device did not answer in time",
     "check the serial port (-s) and baud rate (-o), and that the chip is in its bootloader"},
    {ErrorKind::Internal, "internal", "a fault of this program or its environment",
     "run again with -X 0xFFFFFFFF -k FILE and report the log"},
    {ErrorKind::ImageUnsigned, "image-unsigned",
     "trusted keys are configured and the image carries no signature (no FILE.minisig beside "
     "it, or the server has none for the build)",
     "get a signed build (birdtool sign, then publish it with its signature), or, knowingly, "
     "run with --allow-unsigned"},
    {ErrorKind::ImageSignatureInvalid, "image-signature-invalid",
     "the image's signature does not hold: made by a key that is not trusted, the image or its "
     "trusted comment changed after signing, or the comment names another build or model",
     "install the signer's public key in the trusted-keys directory if it is trusted; "
     "otherwise download the build again from a server you trust"},
    {ErrorKind::Interrupted, "interrupted",
     "SIGINT or SIGTERM ended the run before it finished, where no other kind says more: while "
     "devices were searched for, while waiting for another run's store lock, or by a second "
     "signal",
     "run the command again"},
    {ErrorKind::DowngradeRefused, "downgrade-refused",
     "-U chose the build itself (the server's latest, or the latest download or transfer) and "
     "it is older than the build the device runs; nothing was sent",
     "name the build with -b, or give --allow-older to install the older build"},
    {ErrorKind::PolicyRefused, "policy-refused",
     "the site policy does not allow this build on this model (below its min-build, not among "
     "its approved-builds, or among its blocked-builds); nothing was sent",
     "install a build the policy allows, or have the policy file named in the message changed"},
    {ErrorKind::PolicyInvalid, "policy-invalid",
     "a site policy file cannot be read or holds a line that is not a rule; no update runs",
     "correct the file and line named in the message"},
    {ErrorKind::Halted, "halted",
     "the rollout stopped before this device: a canary failed, or --max-failures devices "
     "failed; the device was not touched",
     "look at the failed devices first; then run the update again for the rest"},
};

} // namespace

// Gives the whole table to callers that list every kind. The count is written unconditionally, so
// the pointer must be valid. The rows have static storage: the caller may keep the pointer for the
// whole run and must not free it.
const ErrorKindInfo* ErrorKind_Table(size_t* count) {
    *count = sizeof sKinds / sizeof sKinds[0];
    // The array decays to a pointer to its first row here and loses its length, which is why the
    // count travels separately.
    return sKinds;
}

// Searches the table from the top and returns the row's own literal, so the text needs no copy and
// outlives the caller.
const char* ErrorKind_Name(ErrorKind kind) {
    // The first matching row wins; a second row for the same kind would never be reached.
    for (const ErrorKindInfo& k : sKinds)
        if (k.kind == kind)
            return k.name;
    // Reached for None and for any value without a row. The result is never null, so callers can
    // print or compare it without a check.
    return "";
}

// Works like ErrorKind_Name but returns the cause text, which is wording for people; scripts
// should branch on the name.
const char* ErrorKind_Cause(ErrorKind kind) {
    // A linear scan is enough for a table of twenty rows.
    for (const ErrorKindInfo& k : sKinds)
        if (k.kind == kind)
            return k.cause;
    // An empty text, not null, again stands for None or a kind without a row.
    return "";
}
