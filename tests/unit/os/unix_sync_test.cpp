/*
 * Checks mutex ownership and error results, the scoped hold, thread creation, and the tick and
 * sleep functions. Where a second thread is needed, it works through its void pointer argument on
 * a small struct on the test's stack. That struct is read only after tThread_Destroy, so the tests
 * depend on that call waiting for the thread to finish.
 */
#include "unix_mutex.h"
#include "unix_thread.h"
#include "unix_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

TEST(tMutex, NameLimits) {
    std::string name255(255, 'n');
    tMutex* m = tMutex_Create(name255.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(tMutex_Identifier(m)), name255);
    EXPECT_EQ(tMutex_Destroy(&m), tErrNone);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(tMutex_Create(std::string(256, 'n').c_str()), nullptr);
    tMutex* unnamed = tMutex_Create(nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(tMutex_Identifier(unnamed), "");
    tMutex_Destroy(&unnamed);
    EXPECT_EQ(tMutex_Destroy(&unnamed), tErrParam);
}

TEST(tMutex, LockResults) {
    tMutex* m = tMutex_Create("t");
    EXPECT_EQ(tMutex_Unlock(m), tErrPermission);
    EXPECT_EQ(tMutex_Lock(m), tErrNone);
    // The mutex is not recursive: a holder that locks again gets an error at once instead of
    // waiting for itself. TryLock reports the same situation as busy.
    EXPECT_EQ(tMutex_Lock(m), tErrDuplicate);
    EXPECT_EQ(tMutex_TryLock(m), tErrBusy);

    // another thread sees the held mutex as busy and cannot unlock it
    struct Probe {
        tMutex* m;
        tErr tryResult, unlockResult;
    } probe{m, tErrNone, tErrNone};
    tThread* t = tThread_Create(
        [](void* arg) -> void* {
            auto* p = static_cast<Probe*>(arg);
            p->tryResult = tMutex_TryLock(p->m);
            p->unlockResult = tMutex_Unlock(p->m);
            return nullptr;
        },
        &probe);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tThread_Destroy(&t), 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(probe.tryResult, tErrBusy);
    EXPECT_EQ(probe.unlockResult, tErrPermission);

    // One unlock is enough, as the failed relock and TryLock left nothing to undo. The TryLock
    // that follows would report busy if the mutex were still held.
    EXPECT_EQ(tMutex_Unlock(m), tErrNone);
    EXPECT_EQ(tMutex_TryLock(m), tErrNone);
    EXPECT_EQ(tMutex_Unlock(m), tErrNone);
    tMutex_Destroy(&m);
    EXPECT_EQ(tMutex_Lock(nullptr), tErrParam);
    EXPECT_EQ(tMutex_TryLock(nullptr), tErrParam);
    EXPECT_EQ(tMutex_Unlock(nullptr), tErrParam);
}

TEST(tMutex, ExcludesConcurrentIncrements) {
    struct Shared {
        tMutex* m;
        long counter;
    } shared{tMutex_Create(nullptr), 0};
    auto proc = [](void* arg) -> void* {
        auto* s = static_cast<Shared*>(arg);
        for (int i = 0; i < 20000; i++) {
            tMutex_Lock(s->m);
            // A plain long is not atomic, so without the mutex the two threads could lose updates
            // and end below 2 x 20000.
            s->counter++;
            tMutex_Unlock(s->m);
        }
        return nullptr;
    };
    tThread* a = tThread_Create(proc, &shared);
    tThread* b = tThread_Create(proc, &shared);
    tThread_Destroy(&a);
    tThread_Destroy(&b);
    EXPECT_EQ(shared.counter, 40000);
    tMutex_Destroy(&shared.m);
}

namespace {

// Another thread's view of the mutex: busy while someone holds it.
tErr tryFromOtherThread(tMutex* m) {
    struct Probe {
        tMutex* m;
        tErr result;
    } probe{m, tErrNone};
    tThread* t = tThread_Create(
        [](void* arg) -> void* {
            auto* p = static_cast<Probe*>(arg);
            p->result = tMutex_TryLock(p->m);
            // The thread that took the mutex must release it, since an unlock from another thread
            // is refused. A mutex left locked here would spoil the caller's later checks.
            if (p->result == tErrNone) {
                tMutex_Unlock(p->m);
            }
            return nullptr;
        },
        &probe);
    // EXPECT is used because a gtest ASSERT returns without a value, which does not compile in a
    // function that returns tErr.
    EXPECT_NE(t, nullptr);
    tThread_Destroy(&t);
    return probe.result;
}

} // namespace

TEST(tMutexHold, HoldsForItsScopeAndReleasesOnlyWhatItTook) {
    tMutex* m = tMutex_Create("hold");
    ASSERT_NE(m, nullptr);
    {
        tMutexHold outer(m);
        EXPECT_EQ(outer.result(), tErrNone);
        EXPECT_EQ(tryFromOtherThread(m), tErrBusy);
        {
            // the holder asking again gets the relock error, and the inner hold's end
            // must not release the outer one
            tMutexHold inner(m);
            EXPECT_EQ(inner.result(), tErrDuplicate);
        }
        EXPECT_EQ(tryFromOtherThread(m), tErrBusy);
    }
    EXPECT_EQ(tryFromOtherThread(m), tErrNone);
    EXPECT_EQ(tMutex_Unlock(m), tErrPermission) << "the hold left the mutex locked";

    // a lock that does not exist yet gives a hold of nothing
    tMutexHold none(nullptr);
    EXPECT_EQ(none.result(), tErrParam);
    // The hold named none is still in scope here, but it took no mutex and so has nothing to
    // release when it ends.
    tMutex_Destroy(&m);
}

TEST(tThread, DestroyOfNullHandle) {
    tThread* t = nullptr;
    EXPECT_NE(tThread_Destroy(&t), 0);
    EXPECT_EQ(tThread_Create(nullptr, nullptr), nullptr);
}

TEST(tTime, SleepsAndTicks) {
    struct Row {
        uint64_t sleepMs;
        uint64_t atLeast, below;
    };
    // The upper bounds leave room for scheduling delays. 1500 ms goes past a full second, so a
    // sleep that lost the whole second and kept only the 500 ms would miss the lower bound.
    const Row rows[] = {{0, 0, 50}, {30, 30, 500}, {1500, 1500, 2500}};
    for (const auto& row : rows) {
        uint64_t start = tTime_GetMSTicks();
        ASSERT_GT(start, 0u);
        tTime_MSSleep(row.sleepMs);
        uint64_t elapsed = tTime_GetMSTicks() - start;
        EXPECT_GE(elapsed + 1, row.atLeast) << row.sleepMs; // ms truncation
        EXPECT_LT(elapsed, row.below) << row.sleepMs;
    }
}
