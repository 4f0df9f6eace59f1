// Logger thread.
#include "tLogger.h"

#include <atomic>
#include <new>

#include "unix_thread.h"
#include "unix_time.h"

#define TLOGGER_CHECK 0xDEED

struct tLogger {
    tLinkRef link;
    tLoggerReader reader;
    tFile* logFile;
    tThread* thread;           // null while not running; touched only by enable and disable
    std::atomic<bool> running; // the thread loops while set
    uint16_t check;            // TLOGGER_CHECK while valid
};

namespace {

// The logger whose thread this is, so that disable and destroy can tell they were called
// from inside the reader.
thread_local tLogger* sOwnLogger = nullptr;

// A reader that keeps failing (its link is gone, say) must not turn the loop into a spin.
const uint64_t kFailurePauseMs = 5;

void* sLoggerThread(void* argument) {
    auto* logger = static_cast<tLogger*>(argument);
    sOwnLogger = logger;
    while (logger->running.load(std::memory_order_acquire)) {
        tErr result = logger->reader(logger->logFile, logger->link);
        if (result != tErrNone && result != tErrNotFound)
            tTime_MSSleep(kFailurePauseMs);
    }
    return nullptr;
}

} // namespace

bool tVALIDLOGGER(const tLogger* logger) {
    return logger != nullptr && logger->check == TLOGGER_CHECK;
}

tLogger* tLogger_Create(tLinkRef link, tLoggerReader reader, const char* fileName) {
    if (!reader || !fileName)
        return nullptr;
    auto* logger = new (std::nothrow) tLogger{};
    if (!logger)
        return nullptr;
    logger->logFile = tFile_Open(fileName, TFILE_MODE_APPEND);
    if (!logger->logFile) {
        delete logger;
        return nullptr;
    }
    // every line reaches the file as it is written, even if the process dies
    tFile_SetUnbuffered(logger->logFile);
    logger->link = link;
    logger->reader = reader;
    logger->thread = nullptr;
    logger->running = false;
    logger->check = TLOGGER_CHECK;
    return logger;
}

tErr tLogger_Enable(tLogger* logger) {
    if (!tVALIDLOGGER(logger))
        return tErrParam;
    if (logger->thread)
        return tErrNone;
    logger->running.store(true, std::memory_order_release);
    logger->thread = tThread_Create(sLoggerThread, logger);
    if (!logger->thread) {
        logger->running = false;
        return tErrResource;
    }
    return tErrNone;
}

tErr tLogger_Disable(tLogger* logger) {
    if (!tVALIDLOGGER(logger))
        return tErrParam;
    if (!logger->thread || sOwnLogger == logger)
        return tErrNone;
    logger->running.store(false, std::memory_order_release);
    if (tThread_Destroy(&logger->thread) != 0)
        return tErrUnknown;
    return tErrNone;
}

tErr tLogger_Destroy(tLogger** logger) {
    if (!logger || !tVALIDLOGGER(*logger))
        return tErrNone;
    // freeing the record under the running thread would pull the file from under it
    if (sOwnLogger == *logger)
        return tErrBusy;
    tErr result = tLogger_Disable(*logger);
    if (result != tErrNone)
        return result;
    tFile_Close(&(*logger)->logFile);
    (*logger)->check = 0;
    delete *logger;
    *logger = nullptr;
    return tErrNone;
}
