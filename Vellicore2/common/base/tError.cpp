// The text of each result code.
#include "tError.h"

namespace {

// Maps a numeric result code to constant text, its name or its description. Both public functions
// share one lookup that uses the code as a row index, so the rows must stay in the numeric order
// of the enum. The table is fixed at compile time and nothing here changes state, so calls need no
// lock.
struct ErrorText {
    const char* name;
    const char* description;
};

// Indexed by code; the last row doubles as the answer for unknown codes.
constexpr ErrorText kErrors[] = {
    {"tErrNone", "Success, no error"},
    {"tErrMemory", "Memory allocation"},
    {"tErrParam", "Invalid parameter"},
    {"tErrNotFound", "Not found"},
    {"tErrFileNameLength", "File name too long"},
    {"tErrBusy", "Resource busy"},
    {"tErrIO", "Input/Output error"},
    {"tErrMode", "Invalid Mode"},
    {"tErrWrite", "Write error"},
    {"tErrRead", "Read error"},
    {"tErrEOF", "End of file"},
    {"tErrNotReady", "Not ready, no bytes available"},
    {"tErrPermission", "Insufficient permissions"},
    {"tErrRange", "Value out of range"},
    {"tErrSize", "Invalid Size"},
    {"tErrOverrun", "Buffer/queue overrun"},
    {"tErrParse", "Parse error"},
    {"tErrConfiguration", "Configuration error"},
    {"tErrTimeout", "Timeout occurred"},
    {"tErrInitialization", "Initialization error"},
    {"tErrVersion", "Invalid version"},
    {"tErrUnimplemented", "Functionality unimplemented"},
    {"tErrDuplicate", "Duplicate request"},
    {"tErrCancel", "Cancellation occurred, or did not complete"},
    {"tErrPacket", "Packet byte invalid"},
    {"tErrConnection", "Connection error"},
    {"tErrIndexRange", "Index out of range"},
    {"tErrShortCommand", "Vellicore command to short"},
    {"tErrInvalidEntity", "Invalid entity error"},
    {"tErrInvalidOption", "Invalid option code"},
    {"tErrResource", "Resource unavailable"},
    {"tErrMedia", "Media error"},
    {"tErrAsyncReturn", "Asynchronous return error"},
    {"tErrStreamStale", "Stream value is stale"},
    {"tErrUnknown", "Unknown error"},
};
// Catches a code added without its row (34 + 1 = 35 rows), but not two rows in the wrong order.
static_assert(sizeof(kErrors) / sizeof(kErrors[0]) == tErrUnknown + 1,
              "one text row per error code");

// Clamps before indexing, so a number outside the enum cannot read past the table: 18 gives the
// timeout row, 35 gives row 34.
const ErrorText& sLookup(uint32_t code) {
    return kErrors[code > tErrUnknown ? tErrUnknown : code];
}

} // namespace

const char* tError_GetErrorText(uint32_t code) {
    return sLookup(code).name;
}

// Reads the same row as the name, so both texts agree for unknown codes too.
const char* tError_GetErrorDescription(uint32_t code) {
    return sLookup(code).description;
}
