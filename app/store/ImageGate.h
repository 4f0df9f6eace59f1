// The gate every firmware image passes before any byte of it reaches a device: the block list
// must match the payload exactly, and the image must hold what the operation is going to send.
// Loading an image stays lenient (listings and birdtool show damaged files); sending one never
// is.
#pragma once

#include <string>

class BirdFile;
struct BirdBlock;

// What an image is about to be used for.
enum class ImageUse {
    Update,         // in-band update of a running device (-U, with or without -f)
    RecoveryLoader, // i.MX loader started in RAM through the ROM bootloader
    RecoveryImx,    // firmware moved through a started i.MX loader
    RecoveryLpc,    // firmware written into LPC flash through the ROM bootloader
};

// Name of the use for messages ("update", "recovery loader", ...).
const char* ImageUse_Name(ImageUse use);

// Why the image must not be used for `use`, in words for the user; an empty string when it may.
// Looks only at the loaded image in memory (its scan verdict and its blocks); never fails in
// any other way.
std::string ImageGate_Check(const BirdFile& image, ImageUse use);

// An LPC recovery image may end its firmware blocks with an end marker: a block of its 4-byte
// address and 4 bytes, which is not written. The gate refuses an LPC recovery image in which
// further firmware blocks follow it, so every block before the marker is the whole firmware.
bool ImageGate_IsLpcEndMarker(const BirdBlock& block);
